// How a copy is cut into parts: initProgress over regions of each
// dispersal, without a database.
#include <gtest/gtest.h>

#include "cmd/bridge/tasks/catalogue.h"
#include "cmd/bridge/tasks/copy_source.h"
#include "cmd/bridge/tasks/transfer_context.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/virtual_bucket.h"
#include "pkg/conf/virtual_region.h"
#include "pkg/reqtrace/reqtrace.h"
#include "pkg/task/transaction_context.h"

namespace vorerero::bridge::tasks {
namespace {

constexpr int64_t kMiB = 1 << 20;

objectregistry::SegmentInstance sourceOf(int64_t size) {
  objectregistry::SegmentInstance i;
  i.Segment = std::make_shared<objectregistry::Segment>();
  i.Segment->Size = size;
  return i;
}

TEST(CopyProgressTest, PartsAreAtLeast100MiBAndNeverMoreThan10000) {
  struct row {
    int64_t size;
    int64_t dataShards, parityShards;
    int64_t wantParts;
    int64_t wantPartSize;  // -1: not checked
    int64_t wantCoderDataSize;
  };
  const row rows[] = {
      {0, 1, 0, 0, 0, 0},
      {1, 1, 0, 1, 1, 1},
      {100 * kMiB, 1, 0, 1, 100 * kMiB, 100 * kMiB},
      {100 * kMiB + 1, 1, 0, 2, 100 * kMiB, 100 * kMiB},
      {2'000'000'000'000, 1, 0, 10000, 200'000'000, 200'000'000},
      // A ten-thousandth rounded up: still 10000 parts, the last one short.
      {2'000'000'000'001, 1, 0, 10000, 200'000'001, 200'000'001},
      {9'999'999'999'999, 1, 0, 10000, 1'000'000'000, 1'000'000'000},
      // Replication sizes like a singleton region.
      {300 * kMiB, 1, 2, 3, 100 * kMiB, 100 * kMiB},
      // Four data shards: each part spreads a shard-aligned share of about
      // 100 MiB over every data shard.
      {1024 * kMiB, 4, 2, 3, -1, 400 * kMiB},
      {0, 4, 2, 0, 0, 0},
      {10 * kMiB, 4, 2, 1, 10 * kMiB, 10 * kMiB},
  };
  for (const row& r : rows) {
    conf::VirtualRegion region{.ID = UUID::NewRandom(),
                               .Name = "r",
                               .DataShards = r.dataShards,
                               .ParityShards = r.parityShards,
                               .PerformanceProfile = "Performance"};
    conf::VirtualBucket bucket{.ID = UUID::NewRandom()};
    CopySegmentInstanceTask t;
    ASSERT_FALSE(t.initProgress(sourceOf(r.size), region, bucket)) << r.size;
    ASSERT_TRUE(t.Progress);
    const copySegmentInstanceProgress& p = *t.Progress;
    EXPECT_EQ(partCount(r.size, p.PartSize), r.wantParts) << r.size << " in " << r.dataShards;
    if (r.wantPartSize >= 0) {
      EXPECT_EQ(p.PartSize, r.wantPartSize) << r.size;
    }
    EXPECT_EQ(p.CoderDataSize, r.wantCoderDataSize) << r.size;
    EXPECT_EQ(p.TargetRegion, region.ID);
    EXPECT_EQ(p.TargetBucket, bucket.ID);
    EXPECT_TRUE(UUID::Parse(p.UpstreamKey)) << p.UpstreamKey;
    EXPECT_TRUE(p.UpstreamUploadID.empty());
    EXPECT_EQ(p.PartSize % r.dataShards, 0) << "whole shard shares";
  }
}

TEST(CopyProgressTest, EncryptionIsAskedForOnlyWhereTheSourceHasNone) {
  conf::VirtualRegion region{.ID = UUID::NewRandom(), .DataShards = 1};
  for (bool ensure : {false, true}) {
    for (bool encrypted : {false, true}) {
      objectregistry::SegmentInstance source = sourceOf(5);
      if (encrypted) source.Config.Encryption = objectregistry::EncryptionConfig{.Cipher = "aes", .Parts = {{1, 5}}};
      CopySegmentInstanceTask t;
      t.EnsureEncrypted = ensure;
      ASSERT_FALSE(t.initProgress(source, region, {}));
      EXPECT_EQ(t.Progress->PerformEncryption, ensure && !encrypted) << ensure << encrypted;
    }
  }
}

TEST(CopyProgressTest, AnErasureCodedRegionNeedsAKnownProfile) {
  conf::VirtualRegion region{
      .ID = UUID::NewRandom(), .DataShards = 4, .ParityShards = 2, .PerformanceProfile = "fastest"};
  CopySegmentInstanceTask t;
  EXPECT_EQ(t.initProgress(sourceOf(10), region, {}), conf::ErrPerformanceProfileInvalid);
  EXPECT_FALSE(t.Progress);
}

// A transfer's context outlives the run's deadline but keeps what the run's
// context says of it: its request id, and that it is a task's run (what it
// schedules is the runner's bookkeeping), or not.
TEST(CopyProgressTest, ATransferKeepsTheRunsRequestIDAndItsMarkAsATaskRun) {
  const Context plain = Context::Background();
  const Context run = Context::WithValue(Context::WithValue(plain, task::kTaskRunKey, true), reqtrace::RequestIDKey,
                                         std::string("req-7"));
  transferContext fromRun(run, 0), fromElsewhere(plain, 0);
  ASSERT_NE(fromRun.ctx.Value(task::kTaskRunKey), nullptr);
  EXPECT_TRUE(*fromRun.ctx.Value(task::kTaskRunKey));
  ASSERT_NE(fromRun.ctx.Value(reqtrace::RequestIDKey), nullptr);
  EXPECT_EQ(*fromRun.ctx.Value(reqtrace::RequestIDKey), "req-7");
  EXPECT_EQ(fromElsewhere.ctx.Value(task::kTaskRunKey), nullptr);
  EXPECT_EQ(fromElsewhere.ctx.Value(reqtrace::RequestIDKey), nullptr);
}

}  // namespace
}  // namespace vorerero::bridge::tasks
