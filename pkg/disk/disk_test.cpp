/*
 * Runs the volume queries on the real machine, so it checks limits and relations between figures,
 * not exact values.
 */
#include "pkg/disk/disk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/lock/path_error.h"

namespace vorerero::disk {
namespace {

TEST(DiskTest, GetInfoOfAnExistingDirectory) {
  auto info = GetInfo(std::filesystem::temp_directory_path().string());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_GT(info->Total, 0u);
  EXPECT_LE(info->Free, info->Total);
  EXPECT_GT(info->TotalClusters, 0u);
  EXPECT_LE(info->FSType.size(), 4u);
}

TEST(DiskTest, GetInfoOfAMissingPathFails) {
  auto info = GetInfo("/nonexistent/dir/for/disk/test");
  ASSERT_FALSE(info);
  // The error must keep its cause, so that callers can tell a missing path from other failures.
  EXPECT_TRUE(lock::IsNotExist(info.error()));
}

TEST(DiskTest, FSTypeOfProcIsUnknownAndShort) {
  // /proc is no storage file system; the name table leaves it unnamed.
  EXPECT_EQ(getFSType("/proc"), "");
  // A name equal to its own first four characters is no longer than four; an empty name passes
  // too.
  EXPECT_EQ(getFSType("/dev/shm").substr(0, 4), getFSType("/dev/shm"));
}

}  // namespace
}  // namespace vorerero::disk
