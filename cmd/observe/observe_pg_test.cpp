// The backend error history and the metrics snapshots on a throwaway
// database.
#include <gtest/gtest.h>

#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/observe/backend_errors.h"
#include "cmd/observe/metrics_snapshots.h"
#include "pkg/base/testing/error_matchers.h"
#include "pkg/pdb/testing/scoped_database.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::cmd {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

// Gives each test a database of its own and reads the tables directly, so that the stored rows are
// checked and not just what the classes return.
class ObservePgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCOPED_DATABASE_REQUIRE(scoped_);
    db_ = pdb::DB(scoped_.NewPool(2), pdb::Flavor::kPostgres, scoped_.NewPool(1));
  }
  // Gives -1 when the query fails or the value cannot be read, which no real count equals.
  int64_t count(const std::string& sql) {
    auto row = db_.QueryRow(Context::Background(), sql);
    return row ? row->Get<int64_t>(0).value_or(-1) : -1;
  }
  // The stored counts of a row: backend_errors, down errors, in, out.
  std::vector<int64_t> stored(const UUID& id) {
    auto row = db_.QueryRow(Context::Background(),
                            "SELECT backend_errors, backend_down_errors, data_in, data_out FROM metrics_snapshots "
                            "WHERE backend_id = $1",
                            id);
    // An absent row gives an empty vector, which differs from any expected list of four counts.
    if (!row) return {};
    std::vector<int64_t> out;
    for (int i = 0; i < 4; ++i) out.push_back(row->Get<int64_t>(i).value_or(-1));
    return out;
  }

  // Declared before db_ so that db_ is destroyed first, while the database it uses is still there.
  pdb::testing::ScopedDatabase scoped_{"t_observe_"};
  pdb::DB db_;
};

// Follows one row through a restart and a failed write. The random id has no entry in backends,
// which update does not need.
TEST_F(ObservePgTest, TotalsGrowAcrossRestartsAndFailedWrites) {
  UUID backend = UUID::NewRandom();
  {
    MetricsCache first(db_);
    ASSERT_OK(first.update(backend, 1, 2, 100, 200));
    // The second write adds the differences 0, 1, 50 and 50 to the row made by the first.
    ASSERT_OK(first.update(backend, 1, 3, 150, 250));
    EXPECT_EQ(stored(backend), (std::vector<int64_t>{1, 3, 150, 250}));
  }
  // A new process counts from 0 again; its counts add to the totals.
  MetricsCache second(db_);
  // This cache remembers nothing, so its counts are added whole: 150 + 10 = 160 in, 250 + 20 = 270
  // out.
  ASSERT_OK(second.update(backend, 0, 1, 10, 20));
  EXPECT_EQ(stored(backend), (std::vector<int64_t>{1, 4, 160, 270}));
  // A pass whose write fails: the next one adds both passes' differences.
  ASSERT_OK(db_.Exec(Context::Background(), "ALTER TABLE metrics_snapshots RENAME TO metrics_snapshots_away"));
  // An Error is true when it holds a failure. The cache must still remember 0, 1, 10, 20 after
  // this.
  EXPECT_TRUE(second.update(backend, 2, 1, 30, 20));
  ASSERT_OK(db_.Exec(Context::Background(), "ALTER TABLE metrics_snapshots_away RENAME TO metrics_snapshots"));
  // Measured from those remembered counts the differences are 5, 0, 30 and 0, which gives 6, 4,
  // 190 and 270. Had the failed write been remembered, only 3 errors and 10 bytes would be added.
  ASSERT_OK(second.update(backend, 5, 1, 40, 20));
  EXPECT_EQ(stored(backend), (std::vector<int64_t>{6, 4, 190, 270}));
}

TEST_F(ObservePgTest, RemovedBackendsRowGoesButTheFrontEndsStays) {
  MetricsCache cache(db_);
  // Never entered in backends, so to the report and the clean-up it looks like a removed backend.
  UUID gone = UUID::NewRandom();
  ASSERT_OK(cache.update(std::nullopt, 0, 0, 7, 9));
  ASSERT_OK(cache.update(gone, 1, 2, 3, 4));
  // Before the clean-up the removed backend counts in the totals only.
  auto report = cache.GetSnapshot();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->BridgeMetrics["dataIn"], 7);
  EXPECT_EQ(report->BridgeMetrics["dataOut"], 9);
  EXPECT_EQ(report->BridgeMetrics["beTotalServerErrors"], 1);
  EXPECT_EQ(report->BridgeMetrics["beTotalBackendDownErrors"], 2);
  EXPECT_EQ(report->BridgeMetrics["beTotalDataIn"], 3);
  // Without a name from the join there is no entry of its own, although its errors and bytes were
  // summed above.
  EXPECT_TRUE(report->BackendMetrics.empty());
  EXPECT_GT(report->Time.time_since_epoch().count(), 0);
  ASSERT_OK(cache.cleanupDeletedBackends());
  EXPECT_EQ(count("SELECT count(*) FROM metrics_snapshots"), 1);
  EXPECT_EQ(stored(frontendSnapshotID), (std::vector<int64_t>{0, 0, 7, 9}));
}

// Builds an error as the history expects it: a down error stays open, any other is resolved at the
// moment it is reported.
BackendError errorAt(const UUID& backend, system_clock::time_point at, bool down) {
  BackendError e{.ID = UUID::NewRandom(), .BackendID = backend, .Error = "boom", .Code = 503, .Down = down};
  e.ReportedAt = at;
  if (!down) e.ResolvedAt = at;
  return e;
}

TEST_F(ObservePgTest, ListsHoldTheNewestAndResetResolvesDownErrors) {
  history h(db_, 10);
  UUID backend = UUID::NewRandom();
  UUID other = UUID::NewRandom();
  // Whole seconds, so that the times compare equal after being stored, even if the column keeps
  // less precision than the clock.
  auto t0 = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  // Twelve open errors against a list limit of 10: the list should run from second 11 down to
  // second 2.
  for (int i = 0; i < 12; ++i) ASSERT_OK(h.Add(errorAt(backend, t0 + std::chrono::seconds(i), true)));
  ASSERT_OK(h.Add(errorAt(backend, t0, false)));
  ASSERT_OK(h.Add(errorAt(other, t0, true)));
  auto open = h.All(backend, true);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 10u);
  EXPECT_EQ(open->front().ReportedAt, t0 + std::chrono::seconds(11));
  EXPECT_EQ(open->back().ReportedAt, t0 + std::chrono::seconds(2));
  EXPECT_EQ(h.All(backend, false)->size(), 1u);
  ASSERT_OK(h.Reset(backend));
  EXPECT_TRUE(h.All(backend, true)->empty());
  // Reset resolved the twelve open errors, which makes 13 resolved with the one added as such; the
  // limit shows 10.
  EXPECT_EQ(h.All(backend, false)->size(), 10u);
  EXPECT_EQ(h.All(other, true)->size(), 1u) << "another backend's errors stay open";
}

TEST_F(ObservePgTest, RetentionKeepsTheNewestPerBackendAndYoungResolvedRows) {
  // A limit of 0 does not empty the lists: three rows are read back below.
  history h(db_, 0);
  UUID busy = UUID::NewRandom();
  UUID quiet = UUID::NewRandom();
  auto now = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  for (int i = 0; i < 5; ++i) ASSERT_OK(h.Add(errorAt(busy, now - std::chrono::seconds(i), true)));
  // The quiet backend has three rows, no more than perBackend allows, so its loss can come only
  // from the age rule: 40 days is past the 30 allowed.
  ASSERT_OK(h.Add(errorAt(quiet, now - hours(24 * 40), false)));  // resolved long ago
  ASSERT_OK(h.Add(errorAt(quiet, now - hours(24 * 40), true)));   // still open: kept
  ASSERT_OK(h.Add(errorAt(quiet, now - hours(1), false)));
  ASSERT_OK(h.Prune(Retention{.perBackend = 3, .resolvedAge = hours(24 * 30)}, now));
  auto kept = h.All(busy, true);
  ASSERT_EQ(kept->size(), 3u);
  // Of the errors 0 to 4 seconds old the newest three stay, so the oldest kept is 2 seconds old.
  EXPECT_EQ(kept->back().ReportedAt, now - std::chrono::seconds(2));
  EXPECT_EQ(h.All(quiet, true)->size(), 1u);
  EXPECT_EQ(h.All(quiet, false)->size(), 1u);
}

// Needs no database: it checks how an error is classed when the record is built. The three storage
// failures leave it open, while another error is already resolved.
TEST(BackendErrorTest, DownOrServerError) {
  UUID backend = UUID::NewRandom();
  struct Case {
    std::string name;
    Error err;
    bool down;
  } cases[] = {
      {"backend down", BackendDown{}, true},
      {"faulty disk", errFaultyDisk, true},
      {"disk not found", errDiskNotFound, true},
      {"any other error", errors::New("something else"), false},
  };
  for (const auto& c : cases) {
    auto e = newBackendError(Context::Background(), backend, c.err);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->Down, c.down) << c.name;
    EXPECT_EQ(e->ResolvedAt.has_value(), !c.down) << c.name;
    EXPECT_EQ(e->Error, c.err.Message()) << c.name;
    EXPECT_GT(e->Code, 0) << c.name;
    // The background context carries no request id, so the field stays empty; the case after the
    // loop supplies one.
    EXPECT_TRUE(e->RequestID.empty()) << c.name;
  }
  auto inRequest = newBackendError(
      Context::WithValue(Context::Background(), reqtrace::RequestIDKey, std::string("2A0bYQ9kOxvq0NpQ6WLFWFvhcp5")),
      backend, errors::New("x"));
  EXPECT_EQ(inRequest->RequestID, "2A0bYQ9kOxvq0NpQ6WLFWFvhcp5");
}

}  // namespace
}  // namespace vorerero::cmd
