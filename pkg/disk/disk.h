// The figures of the volume that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/error.h"

namespace vorerero::disk {

struct DiskInfo {
  uint64_t Total = 0;          // bytes of the volume
  uint64_t Free = 0;           // bytes available to this user
  uint64_t TotalClusters = 0;  // allocation units of the volume
  uint64_t FreeClusters = 0;   // free allocation units
  std::string FSType;          // file-system name, at most four characters
};

// Fails only when the path's status cannot be read (a lock::PathError, so
// a missing path is of the class "does not exist"); a failing volume query
// leaves its fields 0.
Result<DiskInfo> GetInfo(const std::string& path);

// The name of the path's file system cut to four characters ("ext4",
// "xfs", "tmpf" for tmpfs); empty when it is unknown.
std::string getFSType(const std::string& path);

}  // namespace vorerero::disk
