// A filesystem store on a fresh temporary root, and upload readers made
// from strings, for the store's tests and benchmarks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "cmd/fs/dynamic_timeout.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/put_obj_reader.h"
#include "pkg/base/io.h"
#include "pkg/hash/reader.h"

namespace vorerero::cmd::fs::testing {

// An upload of fixed bytes. declared: the size the reader declares (the
// length of data unless given).
class Upload {
 public:
  // A declared size of -2 stands for the length of data. Other values, -1 included, reach the
  // reader as given, so a test can declare a size that differs from the bytes.
  explicit Upload(std::string data, int64_t declared = -2, const std::string& md5Hex = "",
                  const std::string& sha256Hex = "")
      : src_(std::make_unique<io::StringReader>(std::move(data))) {
    const int64_t size = declared == -2 ? static_cast<int64_t>(src_->Remaining()) : declared;
    auto r = hash::Reader::New(*src_, size, md5Hex, sha256Hex, size);
    if (!r) {
      // A constructor has no result to return, so the failure is recorded with the test framework
      // and reader_ stays null.
      ADD_FAILURE() << r.error().Message();
      return;
    }
    reader_ =
        std::make_shared<PutObjReader>(NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*r)), nullptr, ""));
  }
  PutObjReader& operator*() { return *reader_; }
  std::shared_ptr<PutObjReader> shared() { return reader_; }

 private:
  // Declared before reader_ and therefore destroyed after it, as the reader was made over *src_. A
  // pointer from shared() keeps the reader alive, but not these bytes: the Upload must outlive its
  // use.
  std::unique_ptr<io::StringReader> src_;
  std::shared_ptr<PutObjReader> reader_;
};

// True when err holds a record of type T.
template <class T>
bool isA(const Error& err) {
  return errors::As<T>(err) != nullptr;
}

// The process id separates test processes running at once, the counter the calls within one
// process: the first call with tag "dir" in process 4242 gives vorerero_fs_dir_4242_0. Leftovers
// under that name are removed, and the directory is not created here.
inline std::filesystem::path uniqueTempDir(const std::string& tag) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("vorerero_fs_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  return dir;
}

// A file that cannot be opened reads as "", the same as an empty one.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces earlier content. The temporary stream is closed at the end of its statement, so the
// bytes can be read back on return.
inline void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = uniqueTempDir("dir");
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string p(const std::string& rel) const { return (dir_ / rel).string(); }
  Context ctx_ = Context::Background();
  std::filesystem::path dir_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = uniqueTempDir("store");
    open();
  }
  void TearDown() override {
    // The store goes first, so that it is shut before its files disappear.
    store_.reset();
    std::filesystem::remove_all(root_);
  }

  // A failed assertion returns from this function only and leaves store_ as it was. The options
  // point to objectTimeout_, which is declared before store_ and so outlives it; all three kinds
  // of operation share that one time-out.
  void open() {
    FSOptions opts;
    opts.diskMount = true;
    opts.objectTimeout = &objectTimeout_;
    opts.deleteTimeout = &objectTimeout_;
    opts.listingTimeout = &objectTimeout_;
    // Called last, so an override can replace each option set above.
    customize(opts);
    auto fs = NewFSObjectLayerPell(root_.string(), ctx_, std::move(opts));
    ASSERT_TRUE(fs) << fs.error().Message();
    store_ = std::move(*fs);
  }
  virtual void customize(FSOptions&) {}

  FSObjects& fs() { return *store_; }
  std::filesystem::path root() const { return root_; }
  std::filesystem::path meta(const std::string& bucket, const std::string& object) const {
    // Object "a/b" of bucket "k" has its metadata at .vorerero.sys/buckets/k/a/b/fs.json under the
    // root.
    return root_ / ".vorerero.sys" / "buckets" / bucket / object / "fs.json";
  }

  void makeBucket(const std::string& bucket) { ASSERT_FALSE(fs().MakeBucketWithLocation(ctx_, bucket, "")); }
  ObjectInfo put(const std::string& bucket, const std::string& object, const std::string& data, Metadata meta = {}) {
    Upload up(data);
    ObjectOptions opts;
    opts.UserDefined = std::move(meta);
    auto oi = fs().PutObject(ctx_, bucket, object, *up, opts);
    // A failed upload marks the test as failed but lets it go on with an empty ObjectInfo.
    EXPECT_TRUE(oi) << object << ": " << oi.error().Message();
    return oi ? *oi : ObjectInfo{};
  }
  Result<std::string> get(const std::string& bucket, const std::string& object) {
    io::StringWriter w;
    if (Error err = fs().GetObject(ctx_, bucket, object, 0, -1, w, "", {})) return Unexpected(err);
    return w.Take();
  }

  Context ctx_ = Context::Background();
  // Short enough that a test of a lock time-out ends quickly.
  dynamicTimeout objectTimeout_{std::chrono::seconds(5), std::chrono::seconds(5)};
  std::filesystem::path root_;
  std::unique_ptr<FSObjects> store_;
};

}  // namespace vorerero::cmd::fs::testing
