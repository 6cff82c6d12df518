/*
 * Tests jsonSave and jsonLoad, mostly on an in-memory file whose allocate and truncate steps can
 * be told to fail, and once on a real temporary file. Each failure test first saves a good record,
 * then provokes an error and checks which record a load still finds. An Error tests true when it
 * holds a failure, so ASSERT_FALSE around a save or load means that it succeeded.
 */
#include "cmd/fs/json_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace vorerero::cmd {
namespace {

// A file in memory whose steps can be made to fail.
class MemFile final : public SeekableFile {
 public:
  std::string data;
  Error failAllocate, failWrite, failTruncate;
  size_t writeLimit = std::string::npos;  // bytes written before failWrite hits

  Result<int64_t> Size() override { return static_cast<int64_t>(data.size()); }
  Error Allocate(int64_t) override { return failAllocate; }
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    // Reading at or past the end gives 0, the signal on which jsonLoad stops.
    if (off >= static_cast<int64_t>(data.size())) return size_t{0};
    size_t n = std::min(buf.size(), data.size() - static_cast<size_t>(off));
    data.copy(buf.data(), n, static_cast<size_t>(off));
    return n;
  }
  Error WriteAt(std::span<const char> d, int64_t off) override {
    size_t n = std::min(d.size(), writeLimit);
    // Grows only when the write passes the end, so a shorter record leaves the old tail for
    // Truncate to cut.
    if (data.size() < off + n) data.resize(off + n);
    data.replace(static_cast<size_t>(off), n, d.data(), n);
    return n < d.size() ? failWrite : Error();
  }
  Error Truncate(int64_t size) override {
    if (failTruncate) return failTruncate;
    data.resize(static_cast<size_t>(size));
    return {};
  }
  Error Sync() override { return {}; }
};

TEST(JSONFile, SaveOverwritesInPlaceAndLoadReadsTheFirstValue) {
  MemFile f;
  ASSERT_FALSE(jsonSave(f, nlohmann::json{{"version", "1"}, {"parts", std::string(100, 'p')}}));
  // Shorter than the first record, so the exact comparison below fails if any old byte is left.
  ASSERT_FALSE(jsonSave(f, nlohmann::json{{"version", "2"}}));
  EXPECT_EQ(f.data, R"({"version":"2"})");
  nlohmann::json got;
  ASSERT_FALSE(jsonLoad(f, got));
  EXPECT_EQ(got["version"], "2");
}

TEST(JSONFile, FailuresNeverLeaveAnUnreadableRecord) {
  const Error boom = errors::New("boom");
  struct Case {
    std::string name;
    bool allocate, truncate;
    std::string wantVersion;
  };
  // Allocation fails before a byte is written, so "old" is still read. Truncation fails after the
  // write: the 17 bytes of the new record lie over the 76 of the old, and the 59 left behind are
  // skipped by the load.
  for (const Case& c : std::vector<Case>{{"no space", true, false, "old"}, {"truncate fails", false, true, "new"}}) {
    MemFile f;
    ASSERT_FALSE(jsonSave(f, nlohmann::json{{"version", "old"}, {"pad", std::string(50, 'x')}}));
    if (c.allocate) f.failAllocate = boom;
    if (c.truncate) f.failTruncate = boom;
    EXPECT_EQ(jsonSave(f, nlohmann::json{{"version", "new"}}), boom) << c.name;
    nlohmann::json got;
    ASSERT_FALSE(jsonLoad(f, got)) << c.name;
    EXPECT_EQ(got["version"], c.wantVersion) << c.name;
  }
}

TEST(JSONFile, EncodingErrorLeavesTheFileUntouched) {
  MemFile f;
  ASSERT_FALSE(jsonSave(f, nlohmann::json{{"k", "v"}}));
  // The byte 0xff never occurs in valid UTF-8, so the encoding fails before the file is touched.
  Error err = jsonSave(f, nlohmann::json{{"k", "bad\xff"}});
  EXPECT_TRUE(err);
  EXPECT_EQ(f.data, R"({"k":"v"})");
}

TEST(JSONFile, LoadErrorsKeepTheDestination) {
  // No value at all, a value that breaks off, and text that is not JSON.
  for (std::string bad : {"", "{\"a\":", "garbage"}) {
    MemFile f;
    f.data = bad;
    nlohmann::json got = {{"keep", true}};
    EXPECT_TRUE(jsonLoad(f, got)) << bad;
    EXPECT_EQ(got["keep"], true);
  }
}

TEST(JSONFile, FDFileOnARealFile) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array.
  char path[] = "/tmp/jsonfileXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  FDFile f(fd);
  ASSERT_FALSE(jsonSave(f, nlohmann::json{{"a", std::string(5000, 'a')}}));
  ASSERT_FALSE(jsonSave(f, nlohmann::json{{"b", 1}}));
  // The file must shrink from over 5000 bytes to the 7 of the second record.
  EXPECT_EQ(*f.Size(), static_cast<int64_t>(std::string(R"({"b":1})").size()));
  nlohmann::json got;
  ASSERT_FALSE(jsonLoad(f, got));
  EXPECT_EQ(got, (nlohmann::json{{"b", 1}}));
  ::close(fd);
  ::unlink(path);
}

}  // namespace
}  // namespace vorerero::cmd
