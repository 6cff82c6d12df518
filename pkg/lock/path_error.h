// PathError: a failed system call on a path, and the error classes the
// filesystem store tests (does not exist, permission, ...).
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vorerero::lock {

// "op path: system message". Errno is the system's error number.
struct PathError {
  std::string Op;
  std::string Path;
  int Errno = 0;
  std::string Message() const;
};

// The system error number inside err (a PathError anywhere in its chain),
// or 0.
int ErrnoOf(const Error& err);

// The classes, looking through wrapping.
bool IsNotExist(const Error& err);     // ENOENT
bool IsExist(const Error& err);        // EEXIST, ENOTEMPTY
bool IsPermission(const Error& err);   // EACCES, EPERM
bool IsNotDir(const Error& err);       // ENOTDIR
bool IsDirNotEmpty(const Error& err);  // ENOTEMPTY
bool IsCrossDevice(const Error& err);  // EXDEV
bool IsIO(const Error& err);           // EIO
bool IsDir(const Error& err);          // EISDIR
bool IsNameTooLong(const Error& err);  // ENAMETOOLONG

// A path with a NUL byte cannot reach the system intact (the C string would
// end early and name another file): PathError{op, path, EINVAL} for it.
Error CheckNoNUL(const char* op, const std::string& path);

// The PathError of the last system call (errno).
Error SysErr(const char* op, const std::string& path);
Error SysErr(const char* op, const std::string& path, int errnum);

}  // namespace vorerero::lock
