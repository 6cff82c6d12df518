/*
 * Builds archives with zipFile in a scratch directory and reads them back with python's zipfile
 * and unzip. saved copies the finished range to a named file, since the archive itself has no name
 * to open, and pythonReads turns that file into JSON to compare. The tests cover names, times and
 * sizes, an entry count that needs zip64, the size limit, the file's mode and link count, and data
 * shorter than declared.
 */
#include "cmd/bridge/webio/zip_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

namespace vorerero::bridge::webio {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// The fixed seed gives the same bytes on each run; being random, they do not shrink under Deflate,
// which the size limit test relies on.
std::string randomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class ZipFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zip's DOS times are local times: the checks read them in UTC.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("zip_file_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The default limit of 1 TiB is out of these tests' reach; a null return has already been
  // reported and the tests assert on it.
  std::unique_ptr<zipFile> create(int64_t maxBytes = int64_t{1} << 40) {
    auto z = zipFile::Create(dir_.string(), maxBytes);
    EXPECT_TRUE(z) << z.error().Message();
    return z ? std::move(*z) : nullptr;
  }

  // The archive copied out to a named file for the independent readers.
  std::string saved(const io::FileRange& r) {
    const std::string path = (dir_ / "out.zip").string();
    std::ofstream out(path, std::ios::binary);
    std::string buf(1 << 16, '\0');
    for (int64_t off = 0; off < r.Length;) {
      // pread takes its own offset: the descriptor's position stands at the end after writing,
      // where a plain read would find nothing.
      ssize_t n = ::pread(r.Fd, buf.data(), buf.size(), r.Offset + off);
      if (n <= 0) break;
      out.write(buf.data(), n);
      off += n;
    }
    return path;
  }

  // What python's zipfile reads of the archive at path (testzip included).
  static nlohmann::json pythonReads(const std::string& path) {
    // Counts all entries but describes just the first five, which keeps the output small for the
    // archive of 70,000.
    const std::string cmd =
        "/usr/bin/python3 -c 'import json,sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "print(json.dumps({\"bad\":z.testzip(),\"count\":len(z.infolist()),\"entries\":[{\"name\":i.filename,"
        "\"method\":i.compress_type,\"time\":list(i.date_time),\"size\":i.file_size,\"dir\":i.is_dir()}"
        " for i in z.infolist()[:5]]}))' " +
        path;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    // Exceptions are off, so output that is not JSON gives a discarded value, which the callers'
    // is_object check catches.
    return nlohmann::json::parse(out, nullptr, false);
  }

  std::filesystem::path dir_;
};

TEST_F(ZipFileTest, EntriesAreDeflatedWithTheirTimesAndSizes) {
  auto z = create();
  ASSERT_TRUE(z);
  const std::string text(5000, 'a');
  const std::string noise = randomBytes(100000);
  // The second is even because zip's DOS times count in steps of two seconds; an odd one would not
  // come back equal.
  const auto t = sys_days{std::chrono::year{2021} / 3 / 4} + 5h + 6min + 8s;
  io::StringReader a(text), none(""), b(noise);
  ASSERT_FALSE(z->Add("a.txt", t, static_cast<int64_t>(text.size()), a));
  ASSERT_FALSE(z->Add("dir/", t, 0, none));
  ASSERT_FALSE(z->Add("dir/\xc3\xbc.bin", t + 1h, static_cast<int64_t>(noise.size()), b));
  auto r = z->Finish();
  ASSERT_TRUE(r) << r.error().Message();
  const std::string path = saved(*r);

  nlohmann::json got = pythonReads(path);
  ASSERT_TRUE(got.is_object());
  EXPECT_TRUE(got["bad"].is_null());
  EXPECT_EQ(got["count"], 3);
  const nlohmann::json want = nlohmann::json::parse(R"([
    {"name": "a.txt", "method": 8, "time": [2021, 3, 4, 5, 6, 8], "size": 5000, "dir": false},
    {"name": "dir/", "method": 0, "time": [2021, 3, 4, 5, 6, 8], "size": 0, "dir": true},
    {"name": "dir/ü.bin", "method": 8, "time": [2021, 3, 4, 6, 6, 8], "size": 100000, "dir": false}])");
  for (size_t i = 0; i < want.size(); ++i) {
    nlohmann::json e = got["entries"][i];
    if (want[i]["dir"]) e["method"] = 0;  // a folder's method says nothing
    EXPECT_EQ(e, want[i]) << i;
  }
  EXPECT_EQ(std::system(("unzip -tqq " + path).c_str()), 0);
}

TEST_F(ZipFileTest, ManyEntriesTakeTheZip64Directory) {
  auto z = create();
  ASSERT_TRUE(z);
  const auto t = sys_days{std::chrono::year{2022} / 1 / 1};
  constexpr int kEntries = 70000;  // past the 65,535 a plain directory counts
  for (int i = 0; i < kEntries; ++i) {
    const std::string body = std::to_string(i);
    io::StringReader in(body);
    ASSERT_FALSE(z->Add("f/" + std::to_string(i), t, static_cast<int64_t>(body.size()), in)) << i;
  }
  auto r = z->Finish();
  ASSERT_TRUE(r) << r.error().Message();
  nlohmann::json got = pythonReads(saved(*r));
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["count"], kEntries);
  EXPECT_TRUE(got["bad"].is_null());
}

TEST_F(ZipFileTest, TheFileIsPrivateAndNamelessAndBounded) {
  // These 100,000 random bytes do not deflate to under 50,000, so the limit is passed while the
  // entry is being written.
  auto z = create(50000);
  ASSERT_TRUE(z);
  const std::string noise = randomBytes(100000);
  io::StringReader in(noise);
  Error err = z->Add("big", std::chrono::system_clock::now(), static_cast<int64_t>(noise.size()), in);
  EXPECT_EQ(err, errZipTooLarge);
  // Nothing named is left in the directory, whatever happened.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));

  auto small = create();
  ASSERT_TRUE(small);
  auto r = small->Finish();
  ASSERT_TRUE(r);
  struct stat st {};
  ASSERT_EQ(::fstat(r->Fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_nlink, 0U);
}

TEST_F(ZipFileTest, DataShorterThanDeclaredFails) {
  auto z = create();
  ASSERT_TRUE(z);
  io::StringReader in("12345");
  // The reader ends after 5 bytes, so Add finds copied 5 against a size of 10 and returns an
  // error.
  EXPECT_TRUE(z->Add("short", std::chrono::system_clock::now(), 10, in));
}

}  // namespace
}  // namespace vorerero::bridge::webio
