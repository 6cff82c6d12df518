// One key under concurrent writers and readers, and lock time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "cmd/errors/object_api_errors.h"
#include "cmd/etag.h"
#include "cmd/fs/testing/store_fixture.h"
#include "cmd/get_object_reader.h"

namespace vorerero::cmd::fs {
namespace {

using testing::isA;
using testing::StoreTest;
using testing::Upload;

class ConcurrencyTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    makeBucket("bucket");
  }
};

// Every read sees one whole version: data and ETag of the same write.
TEST_F(ConcurrencyTest, WritersAndReadersOfOneKey) {
  constexpr int kWriters = 4, kWrites = 20, kReaders = 4;
  // Each writer has its own letter and length range: w = 2, i = 5 gives 1205 times 'c'. With i
  // below 20 and steps of 100 no two versions share a length, so data of one write paired with the
  // size or ETag of another is noticed.
  auto version = [](int w, int i) { return std::string(1000 + w * 100 + i, static_cast<char>('a' + w)); };
  // The key must exist before the readers start, since a failed open counts as a bad read.
  put("bucket", "key", version(0, 0));
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0}, reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the thread runs; the shared
    // counters are captured by reference.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        Upload up(version(w, i));
        if (!fs().PutObject(ctx_, "bucket", "key", *up, {})) badReads++;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        auto reader = fs().GetObjectNInfo(ctx_, "bucket", "key", nullptr, {}, readLock, {});
        if (!reader) {
          badReads++;
          continue;
        }
        auto data = io::ReadAll(**reader);
        // The hash is taken from the bytes actually read, while ETag and size come from the
        // information delivered with the reader, so a mix of two writes fails one of the
        // comparisons.
        if (!data || getMD5Hash(*data) != (*reader)->ObjInfo.ETag ||
            static_cast<int64_t>(data->size()) != (*reader)->ObjInfo.Size) {
          badReads++;
        }
        reads++;
      }
    });
  }
  // Threads 0 to 3 are the writers and 4 to 7 the readers. The readers loop until done is set, so
  // joining them before the writers and the flag would hang.
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(badReads.load(), 0);
  // Without this the test would also pass if no reader had ever finished a read.
  EXPECT_GT(reads.load(), 0);
}

// Completions replace the object without its namespace lock; a reader
// still sees one whole version: the data its ETag and size describe.
TEST_F(ConcurrencyTest, CompletionsAndReadersOfOneKey) {
  constexpr int kCompletions = 30, kReaders = 4;
  std::mutex mu;
  std::map<std::string, std::string> versions;  // ETag -> data; guarded by mu
  auto remember = [&](const ObjectInfo& oi, const std::string& data) {
    std::lock_guard lock(mu);
    versions[oi.ETag] = data;
  };
  // Recording the version after the put is fine here, because no reader is running yet.
  remember(put("bucket", "key", "first"), "first");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto reader = fs().GetObjectNInfo(ctx_, "bucket", "key", nullptr, {}, readLock, {});
        if (!reader) {
          bad++;
          continue;
        }
        auto data = io::ReadAll(**reader);
        std::string want;
        {
          std::lock_guard lock(mu);
          // An ETag that was not recorded yields an empty string, and since no stored version is
          // empty, the comparison below counts it as bad. Copying under the lock keeps the
          // comparison itself outside it.
          want = versions[(*reader)->ObjInfo.ETag];
        }
        if (!data || *data != want) bad++;
        reads++;
        // Readers that never all pause together would starve the writer
        // of the metadata file's exclusive lock.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (int i = 0; i < kCompletions; ++i) {
    // Lengths grow by 37, so they all differ: i = 0 gives 100 times 'a', i = 29 gives 1173 times
    // 'd'.
    const std::string data(100 + i * 37, static_cast<char>('a' + i % 26));
    auto id = fs().NewMultipartUpload(ctx_, "bucket", "key", {});
    ASSERT_TRUE(id);
    Upload up(data);
    auto part = fs().PutObjectPart(ctx_, "bucket", "key", *id, 1, *up, {});
    ASSERT_TRUE(part);
    const std::vector<CompletePart> parts{{1, part->ETag}};
    // Computes the ETag the finished object will have from its part list, before the completion
    // runs.
    auto etag = getCompleteMultipartMD5(ctx_, parts);
    ASSERT_TRUE(etag);
    {
      std::lock_guard lock(mu);
      // Must happen before the completion: a reader can see the new object before that call
      // returns, and would then find no entry for its ETag.
      versions[*etag] = data;
    }
    ASSERT_TRUE(fs().CompleteMultipartUpload(ctx_, "bucket", "key", *id, parts, {}));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
}

// Runs the store with 50 ms lock time-outs so that a blocked writer gives up quickly. The options
// take the address of shortTimeout_, which is why it is a member of the fixture and not a local of
// customize.
class LockTimeoutTest : public StoreTest {
 protected:
  void customize(FSOptions& opts) override {
    opts.objectTimeout = &shortTimeout_;
    opts.deleteTimeout = &shortTimeout_;
  }
  void SetUp() override {
    StoreTest::SetUp();
    makeBucket("bucket");
  }
  dynamicTimeout shortTimeout_{std::chrono::milliseconds(50), std::chrono::milliseconds(50)};
};

TEST_F(LockTimeoutTest, AHeldReaderTimesWritersOut) {
  put("bucket", "k", "v");
  // The open reader keeps the object's lock until Close, even though nothing is read from it.
  auto reader = fs().GetObjectNInfo(ctx_, "bucket", "k", nullptr, {}, readLock, {});
  ASSERT_TRUE(reader);
  Upload up("w");
  auto w = fs().PutObject(ctx_, "bucket", "k", *up, {});
  ASSERT_FALSE(w);
  auto* timedOut = errors::As<OperationTimedOut>(w.error());
  ASSERT_NE(timedOut, nullptr);
  // The path names the object alone, without its bucket.
  EXPECT_EQ(timedOut->Path, "k");
  // Deletes use their own time-out option, which the fixture shortens as well.
  EXPECT_TRUE(isA<OperationTimedOut>(fs().DeleteObject(ctx_, "bucket", "k", {}).error()));
  // Other readers are not held up.
  EXPECT_TRUE(fs().GetObjectInfo(ctx_, "bucket", "k", {}));
  // Closing the reader gives the lock back, and the same write that timed out above now goes
  // through.
  ASSERT_FALSE((*reader)->Close());
  Upload again("w");
  EXPECT_TRUE(fs().PutObject(ctx_, "bucket", "k", *again, {}));
}

}  // namespace
}  // namespace vorerero::cmd::fs
