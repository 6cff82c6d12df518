#include "pkg/mountinfo/mountinfo.h"

#include <sys/statfs.h>

#include <cstdint>
#include <set>

namespace vorerero::mountinfo {

namespace {

// statfs(2) magic numbers of disk, network and RAM file systems.
const std::set<int64_t>& likelyMountTypes() {
  static const std::set<int64_t> types = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0x2FC12FC1,  // zfs
      0xF2F52010,  // f2fs
      0x3153464a,  // jfs
      0x52654973,  // reiserfs
      0x4d44,      // vfat
      0x2011BAB0,  // exfat
      0x5346544e,  // ntfs
      0x6969,      // nfs
      0xFF534D42,  // cifs
      0xFE534D42,  // smb2
      0x01021994,  // tmpfs
      0x858458f6,  // ramfs
  };
  return types;
}

}  // namespace

bool IsLikelyMountPoint(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct statfs sfs {};
  if (::statfs(path.c_str(), &sfs) != 0) return false;
  return likelyMountTypes().contains(static_cast<int64_t>(sfs.f_type));
}

}  // namespace vorerero::mountinfo
