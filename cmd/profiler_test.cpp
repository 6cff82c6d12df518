/*
 * Runs startProfiler against the live process and the file system. One test takes each supported
 * type through start, Path and Stop and looks for the file; the other covers an unknown type and
 * the directory made for an empty dirPath.
 */
#include "cmd/profiler.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vorerero::cmd {
namespace {

namespace fs = std::filesystem;

TEST(StartProfiler, EachTypeWritesItsFile) {
  // The process id in the name keeps test runs in parallel processes apart.
  fs::path dir = fs::temp_directory_path() / ("prof-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    std::string type, file;
  };
  for (const Case& c : std::vector<Case>{{"cpu", "cpu.pprof"},
                                         {"mem", "mem.pprof"},
                                         {"block", "block.pprof"},
                                         {"mutex", "mutex.pprof"},
                                         {"trace", "trace.out"}}) {
    auto p = startProfiler(c.type, dir.string());
    ASSERT_TRUE(p) << c.type << ": " << p.error().Message();
    EXPECT_EQ((*p)->Path(), (dir / c.file).string());
    (*p)->Stop();
    EXPECT_TRUE(fs::exists(dir / c.file)) << c.type;
  }
  fs::remove_all(dir);
}

TEST(StartProfiler, UnknownTypeAfterTheTemporaryDirectory) {
  auto p = startProfiler("heap", "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "profiler type unknown");
  auto made = startProfiler("mem", "");
  ASSERT_TRUE(made);
  // The caller gave no directory, so the test learns it from the profile's path.
  fs::path dir = fs::path((*made)->Path()).parent_path();
  EXPECT_TRUE(dir.filename().string().starts_with("profile"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorerero::cmd
