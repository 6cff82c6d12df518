/*
 * Reads the size, free space and file-system name of the volume behind a path. GetInfo needs stat
 * to succeed before it asks for the rest; after that, a failing query leaves zeros or an empty
 * name and no error.
 */
#include "pkg/disk/disk.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <map>

#include "pkg/lock/path_error.h"

namespace vorerero::disk {

namespace {

// statfs(2) magic numbers of the file systems a store is likely to sit on.
const std::map<int64_t, std::string>& fsNames() {
  static const std::map<int64_t, std::string> names = {
      {0xEF53, "ext4"},     {0x58465342, "xfs"},  {0x9123683E, "btrfs"}, {0x01021994, "tmpfs"},
      {0x6969, "nfs"},      {0xFF534D42, "cifs"}, {0xFE534D42, "smb2"},  {0x794C7630, "overlay"},
      {0x2FC12FC1, "zfs"},  {0xF2F52010, "f2fs"}, {0x4d44, "fat"},       {0x2011BAB0, "exfat"},
      {0x5346544e, "ntfs"}, {0x65735546, "fuse"}, {0x858458f6, "ramfs"}, {0x9660, "iso9660"},
      {0x15013346, "udf"},
  };
  return names;
}

}  // namespace

std::string getFSType(const std::string& path) {
  struct statfs sfs {};
  // c_str ends at the first NUL byte, so a path holding one would make the system call look at a
  // shorter path.
  if (lock::CheckNoNUL("statfs", path) || ::statfs(path.c_str(), &sfs) != 0) return "";
  auto it = fsNames().find(static_cast<int64_t>(sfs.f_type));
  if (it == fsNames().end()) return "";
  // "overlay" becomes "over" and "btrfs" becomes "btrf", while "xfs" stays whole.
  return it->second.substr(0, 4);
}

Result<DiskInfo> GetInfo(const std::string& path) {
  if (Error err = lock::CheckNoNUL("stat", path)) return Unexpected(err);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Unexpected(lock::SysErr("stat", path));
  DiskInfo info;
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) == 0) {
    info.Total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // f_bavail leaves out the blocks reserved for privileged users and f_bfree below counts them,
    // so Free can be less than FreeClusters times the unit size.
    info.Free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    info.TotalClusters = vfs.f_blocks;
    info.FreeClusters = vfs.f_bfree;
  }
  info.FSType = getFSType(path);
  return info;
}

}  // namespace vorerero::disk
