// The floor of the filesystem store: every file and directory it creates,
// opens, renames, lists or removes goes through these. They refuse path
// segments over 255 bytes, turn system errors into the store's fixed
// storage errors (cmd/errors/storage_errors.h), retry once the operations that can
// lose a race with a concurrent creator or remover of a parent directory,
// and validate the store's root.
//
// The fs* operations log the errors they do not expect with the request
// information of ctx; "file not found" is an ordinary miss and never
// logged. No state, no locks: safe from any number of tasks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/disk/disk.h"
#include "pkg/lock/locked_file.h"

namespace vorerero::cmd::fs {

// The status of a file or directory.
struct FileInfo {
  std::string Name;  // base name
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime{};
  mode_t Mode = 0;
  bool IsDir() const;
  bool IsRegular() const;
};

// The end of a metadata file's data: a file of length 0.
extern const Error errEOF;

// errFileNameTooLong when a segment ("\" separates too) is over 255 bytes.
Error checkPathLength(std::string_view path);

// The system error turned into the store's: "file not found" for a missing
// file or a file where a directory is needed, "file access denied" for a
// refused permission, "file name too long" for an over-long path; any
// other error unchanged.
Error osErrToFSFileErr(const Error& err);

Result<FileInfo> fsStat(const Context& ctx, const std::string& path);
// "volume not found" / "volume access denied" for a missing directory / a
// refused one or a non-directory.
Result<FileInfo> fsStatVolume(const Context& ctx, const std::string& path);
// "file not found" for a path that is no directory / no regular file.
Result<FileInfo> fsStatDir(const Context& ctx, const std::string& path);
Result<FileInfo> fsStatFile(const Context& ctx, const std::string& path);
bool fsIsDir(const Context& ctx, const std::string& path);
bool fsIsFile(const Context& ctx, const std::string& path);

// One directory, mode 0777; "volume already exists" when it exists.
Error fsMkdir(const Context& ctx, const std::string& path);
Error fsRemoveFile(const Context& ctx, const std::string& path);
// Only an empty directory: "volume not found", "volume is not empty".
Error fsRemoveDir(const Context& ctx, const std::string& path);
// The directory with everything below it (links are removed, never
// followed).
Error fsRemoveAll(const Context& ctx, const std::string& path);

struct OpenedFile {
  std::unique_ptr<lock::File> file;  // positioned at the offset
  int64_t size = 0;                  // of the whole file
};
// A regular file opened read-only at offset.
Result<OpenedFile> fsOpenFile(const Context& ctx, const std::string& path, int64_t offset);

// Makes the parents, checks the free space for fallocSize, creates or
// truncates path and copies reader into it through buf (a buffer of its own
// when empty) until the reader ends; the data is on the disk when it
// returns. The byte count, or the first error (a failed copy leaves the
// partial file for the caller to remove).
Result<int64_t> fsCreateFile(const Context& ctx, const std::string& path, io::Reader* reader, std::span<char> buf,
                             int64_t fallocSize);
// Reserves length bytes from offset without changing the file's size.
Error fsFAllocate(int fd, int64_t offset, int64_t length);

// Renames, making the destination's parents and replacing a file there;
// the new name is on the disk when it returns. keep, when given, is a
// directory above dst that is never made (a bucket's): when it has gone,
// "volume not found".
Error fsRenameFile(const Context& ctx, const std::string& src, const std::string& dst, const std::string& keep = "");
// Removes path (a file or an empty directory) and every parent that
// becomes empty, up to but excluding base; the removal is on the disk when
// it returns unless sync is false.
Error fsDeleteFile(const Context& ctx, const std::string& base, const std::string& path, bool sync = true);
// Moves a metadata file into tmpDir, prunes its emptied parents up to base,
// then deletes the moved file.
Error fsRemoveMeta(const Context& ctx, const std::string& base, const std::string& path, const std::string& tmpDir);
// Deletes every entry of an upload's directory, pruning up to base.
Error fsRemoveUploadIDPath(const Context& ctx, const std::string& base, const std::string& uploadIDPath);

Error removeAll(const std::string& path);
Error reliableRemoveAll(const std::string& path);
// sync false: the new directories are not made durable (their content is
// the store owner's to rebuild).
Error mkdirAll(const std::string& path, mode_t perm, bool sync = true);
Error reliableMkdirAll(const std::string& path, mode_t perm, const std::string& keep = "", bool sync = true);
Error renameAll(const std::string& src, const std::string& dst, const std::string& keep = "");
Error reliableRename(const std::string& src, const std::string& dst, const std::string& keep = "");
Error deleteFile(const std::string& base, const std::string& path, bool sync = true);

// The names of a directory, directories with a trailing "/", "." and ".."
// left out, in the system's order; at most count when count > 0. A link
// is listed only when it leads to a regular file that lies under root: a
// link to a directory or out of the root is never followed, so no walk
// leaves the root or runs in a circle.
Result<std::vector<std::string>> readDirN(const std::string& dirPath, int64_t count, const std::string& root);

// The store's root made absolute, created when missing; it must be a
// directory on a volume of more than 900 MiB, writable.
Result<std::string> getValidPath(const std::string& path);
Result<disk::DiskInfo> getDiskInfo(const std::string& path);
// "disk path full" unless 95% of the free space is over 900 MiB and holds
// needed bytes.
Error checkDiskFree(const std::string& path, int64_t needed);

// Makes the entries of directory dir durable (fsync of the directory).
Error syncDir(const std::string& dir);

// The slash-path parent: everything before the last "/", cleaned ("." when
// there is no "/"); "a/b/" gives "a/b".
std::string slashDir(std::string_view path);

}  // namespace vorerero::cmd::fs
