/*
 * Wraps failed system calls as PathError values and sorts errors into classes. Each class test
 * goes through ErrnoOf, which gives 0 for an error holding no PathError, so such an error is in no
 * class.
 */
#include "pkg/lock/path_error.h"

#include <cerrno>
#include <cstring>

namespace vorerero::lock {

std::string PathError::Message() const {
  char buf[256];
  // The GNU strerror_r returns its text (not always in buf).
  const char* text = strerror_r(Errno, buf, sizeof buf);
  return fmt::format("{} {}: {}", Op, Path, text);
}

int ErrnoOf(const Error& err) {
  const PathError* p = errors::As<PathError>(err);
  return p ? p->Errno : 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }
bool IsExist(const Error& err) {
  const int e = ErrnoOf(err);
  // ENOTEMPTY counts here and in IsDirNotEmpty, so both tests can be true for one error.
  return e == EEXIST || e == ENOTEMPTY;
}
bool IsPermission(const Error& err) {
  const int e = ErrnoOf(err);
  return e == EACCES || e == EPERM;
}
bool IsNotDir(const Error& err) { return ErrnoOf(err) == ENOTDIR; }
bool IsDirNotEmpty(const Error& err) { return ErrnoOf(err) == ENOTEMPTY; }
bool IsCrossDevice(const Error& err) { return ErrnoOf(err) == EXDEV; }
bool IsIO(const Error& err) { return ErrnoOf(err) == EIO; }
bool IsDir(const Error& err) { return ErrnoOf(err) == EISDIR; }
bool IsNameTooLong(const Error& err) { return ErrnoOf(err) == ENAMETOOLONG; }

Error CheckNoNUL(const char* op, const std::string& path) {
  if (path.find('\0') != std::string::npos) return SysErr(op, path, EINVAL);
  return {};
}

// errno is read here, before the strings are copied, since an allocation could overwrite it; call
// this straight after the failed call.
Error SysErr(const char* op, const std::string& path) { return SysErr(op, path, errno); }
Error SysErr(const char* op, const std::string& path, int errnum) {
  return PathError{.Op = op, .Path = path, .Errno = errnum};
}

}  // namespace vorerero::lock
