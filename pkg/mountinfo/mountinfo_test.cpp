#include "pkg/mountinfo/mountinfo.h"

#include <gtest/gtest.h>

namespace vorerero::mountinfo {
namespace {

TEST(MountInfoTest, PseudoAndMissingPathsAreNoMountPoints) {
  for (const char* path : {"/proc", "/sys", "/nonexistent/path", ""}) {
    EXPECT_FALSE(IsLikelyMountPoint(path)) << path;
  }
}

TEST(MountInfoTest, RAMFileSystemIsAMountPoint) {
  // /dev/shm is tmpfs on every Linux system.
  EXPECT_TRUE(IsLikelyMountPoint("/dev/shm"));
}

}  // namespace
}  // namespace vorerero::mountinfo
