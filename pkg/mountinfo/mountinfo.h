// Whether a path lies on a real volume whose own figures can stand for the
// store's use of it.
#pragma once

#include <string>

namespace vorerero::mountinfo {

// True when the path lies on a local disk, network or RAM file system
// (ext4, xfs, btrfs, zfs, nfs, cifs, tmpfs, ...); false for an optical
// disc, a layered or pseudo file system, an unknown type or any failure.
bool IsLikelyMountPoint(const std::string& path);

}  // namespace vorerero::mountinfo
