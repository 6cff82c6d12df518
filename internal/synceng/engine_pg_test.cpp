/*
 * Runs syncEngine and its worker against a PostgreSQL database and the real task runner, while the
 * storage side is played by fakeWorld. The fixture registers fake copy, deletion and cleanup
 * tasks; these and the fake services read and change the world under its lock, so a test prepares
 * buckets and failures there and later compares what was copied, deleted or aborted. Some tests
 * call the engine's operations directly to check states and reservations, others start workers and
 * poll the stored job until it reaches the expected state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/synceng/engine_impl.h"
#include "internal/synceng/task_hooks.h"
#include "pkg/base/testing/error_matchers.h"
#include "pkg/pdb/testing/recording.h"
#include "pkg/pdb/testing/scoped_database.h"
#include "pkg/pdb/transaction.h"
#include "pkg/task/postgres_runner.h"

namespace vorerero::synceng {
namespace {

using namespace std::chrono_literals;

const std::string kFrom = "11111111-1111-4111-8111-111111111111";
const std::string kTo = "22222222-2222-4222-8222-222222222222";
// version() marks instances in this region as cached; the worker is expected neither to copy nor
// to delete them.
const std::string kCache = "33333333-3333-4333-8333-333333333333";

// Waits (real time, bounded) for what other threads bring about.
bool eventually(const std::function<bool()>& cond) {
  // 2000 polls with 5 ms between them bound the wait at about 10 seconds plus the time cond itself
  // takes. The call after the loop catches a condition met during the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The bucket the fake source serves: versions in listing order; a copy adds
// an instance in the target region, a deletion removes the old one.
struct fakeWorld {
  std::mutex mu;  // guards everything below
  std::map<std::string, std::vector<SourceVersion>> buckets;
  std::set<std::string> gone;           // versions (key/version) a refresh reports missing
  std::string listError, refreshError;  // texts of failures to inject
  // Instance ids in the order in which the tasks ended; the tests compare the order as well.
  std::vector<std::string> copied, deleted, aborted;
  bool blockCopies = false;  // copies wait until their context ends
  // Each holds the id of the one instance whose copy or deletion fails.
  std::string failCopy, failDelete;
  bool hangDeletes = false;  // deletions wait (30 s at most) until their context ends
  int followUps = 0;         // continuations each copy hands back before it ends

  // The mutex rules out assigning a fresh fakeWorld, so the fields are cleared one by one; a new
  // field needs its line here or it leaks into the next case. The caller holds mu.
  void reset() {
    buckets.clear();
    gone.clear();
    listError.clear();
    refreshError.clear();
    copied.clear();
    deleted.clear();
    aborted.clear();
    blockCopies = false;
    failCopy.clear();
    failDelete.clear();
    hangDeletes = false;
    followUps = 0;
  }

  // Returns null when no instance has this id. seg receives the segment around the instance, so
  // that a caller can add a sibling or remove the instance. Both pointers lead into buckets and
  // hold only under mu, until the vectors they lead into change.
  SourceInstance* find(const std::string& id, SourceSegment** seg = nullptr) {
    for (auto& [_, versions] : buckets)
      for (auto& v : versions)
        for (auto& s : v.Segments)
          for (auto& i : s.Instances)
            if (i.ID == id) {
              if (seg) *seg = &s;
              return &i;
            }
    return nullptr;
  }
};

// The tasks and the provider lambdas have no link to the fixture, so they reach its world through
// this pointer, which SetUp sets and TearDown clears.
fakeWorld* world = nullptr;

// A copy that succeeds, fails, waits for its cancellation or runs in several steps, as the world
// says.
struct fakeCopy final : task::Task {
  std::string instance;
  int left = 0;
  task::RunResult Run(const Context& ctx, task::Runner&) override {
    bool block;
    {
      std::lock_guard lock(world->mu);
      if (instance == world->failCopy) return {.Err = errors::New("copy failed")};
      // Read once per run: clearing blockCopies later lets new copies through but does not release
      // one that already waits. The lock is dropped before the wait, as otherwise no test or other
      // task could reach the world.
      block = world->blockCopies;
    }
    if (block) {
      ctx.Wait();
      std::lock_guard lock(world->mu);
      world->aborted.push_back(instance);
      // The context's own error is returned, so that a cancelled copy cannot pass for a finished
      // one.
      return {.Err = ctx.Err()};
    }
    // With left at 2 the copy takes three runs: the first hands back a task with 1, the second a
    // task with 0, and the third records the copy. Whoever took the first return for the end would
    // find nothing copied.
    if (left > 0) {
      auto next = std::make_shared<fakeCopy>(*this);
      --next->left;
      return {.Task = next, .Description = "Upload segment instance " + instance};
    }
    std::lock_guard lock(world->mu);
    world->copied.push_back(instance);
    SourceSegment* seg = nullptr;
    // The new instance joins its source in the same segment, so a later ObjectInfo shows both
    // until the source is deleted.
    if (world->find(instance, &seg)) seg->Instances.push_back({"copy-" + instance, kTo, false, 0});
    return {};
  }
};

struct fakeDelete final : task::Task {
  std::string instance;
  task::RunResult Run(const Context& ctx, task::Runner&) override {
    bool hang;
    {
      std::lock_guard lock(world->mu);
      hang = world->hangDeletes;
    }
    // WaitFor is true when the context ended within the 30 seconds, here through the worker's
    // deletion deadline, 50 ms in fastTimes. Without such a deadline the deletion would go through
    // late, after eventually has given up.
    if (hang && ctx.WaitFor(30s)) return {.Err = ctx.Err()};
    std::lock_guard lock(world->mu);
    if (instance == world->failDelete) return {.Err = errors::New("delete failed")};
    world->deleted.push_back(instance);
    SourceSegment* seg = nullptr;
    if (world->find(instance, &seg)) std::erase_if(seg->Instances, [&](auto& i) { return i.ID == instance; });
    return {};
  }
};

// Does nothing when run, as the tests only count its rows in the tasks table. It is the one fake
// with a JSON form and a registered type.
struct fakeCleanup final : task::Task {
  std::string Bucket;
  task::RunResult Run(const Context&, task::Runner&) override { return {}; }
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(fakeCleanup, Bucket)

const UUID kCleanupType = *UUID::Parse("5b7e0000-0000-4000-8000-00000000c1ea");

// Answers the engine's questions from the world. The vector and the lock stay the caller's and
// must outlive each engine that holds these services.
Services fakeServices(std::vector<Job>* broadcasts, std::mutex* broadcastLock) {
  Services s;
  s.ListVersions = [](const Context&, const std::string& bucket, const std::string& keyMarker,
                      const std::string& versionMarker, int64_t max) -> Result<std::vector<SourceVersion>> {
    std::lock_guard lock(world->mu);
    if (!world->listError.empty()) return Unexpected(errors::New(world->listError));
    std::vector<SourceVersion> out;
    auto& versions = world->buckets[bucket];
    size_t start = 0;
    // The listing starts after the marker. With a/v2, a/v1 and b stored and the marker a/v1, the
    // loop stops at index 1 and the listing begins at 2, with b. A marker that matches nothing
    // runs past the end and gives an empty listing.
    if (!keyMarker.empty()) {
      // recordProgress stores "null" for an unversioned object, whose VersionID is empty here.
      // Without the translation the marker would match nothing and the versions after it would
      // never be listed.
      const std::string marker = versionMarker == "null" ? "" : versionMarker;
      while (start < versions.size() && !(versions[start].Key == keyMarker && versions[start].VersionID == marker))
        ++start;
      ++start;
    }
    for (size_t i = start; i < versions.size() && static_cast<int64_t>(out.size()) < max; ++i) {
      // The segments are left out, so a listed version tells nothing about its instances; these
      // come from ObjectInfo.
      out.push_back({versions[i].Key, versions[i].VersionID, {}});
    }
    return out;
  };
  s.ObjectInfo = [](const Context&, const std::string& bucket, const std::string& key,
                    const std::string& version) -> Result<SourceVersion> {
    std::lock_guard lock(world->mu);
    if (!world->refreshError.empty()) return Unexpected(errors::New(world->refreshError));
    const std::string id = version == "null" ? "" : version;
    // Such a version is still listed but missing on refresh, as when it is deleted between the two
    // calls.
    if (world->gone.contains(key + "/" + id)) return Unexpected(errors::Wrap(ErrObjectNotFound, key));
    for (const auto& v : world->buckets[bucket])
      if (v.Key == key && v.VersionID == id) return v;
    return Unexpected(errors::Wrap(ErrObjectNotFound, key));
  };
  s.Broadcast = [broadcasts, broadcastLock](const Context&, const Job& j) {
    // Broadcasts come from worker threads as well as from the test's own, hence the lock.
    std::lock_guard lock(*broadcastLock);
    broadcasts->push_back(j);
  };
  return s;
}

// The engines of one test share the database, the runner and the world, which is how a test plays
// several server processes.
class SyncEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCOPED_DATABASE_REQUIRE(database_);
    db_ = pdb::DB(database_.NewPool(16), pdb::Flavor::kPostgres, pdb::Pool());
    world = &world_;
    // The providers are registered through free functions, not per engine, so all engines of a
    // test use them. The lambdas capture nothing of the fixture and go through world instead.
    RegisterCopySegmentInstanceTaskProvider([](const std::string& id, bool deleteSource, bool abortOnCancel) {
      // The worker deletes the source in a step of its own after the copy, so the copy task must
      // leave it in place, and it must give up when its context ends.
      EXPECT_FALSE(deleteSource);
      EXPECT_TRUE(abortOnCancel);
      auto t = std::make_shared<fakeCopy>();
      t->instance = id;
      std::lock_guard lock(world->mu);
      t->left = world->followUps;
      return t;
    });
    RegisterDeleteSegmentInstanceTaskProvider([](const std::string& id) {
      auto t = std::make_shared<fakeDelete>();
      t->instance = id;
      return t;
    });
    RegisterDeleteUnusedUpstreamBucketsProvider([](const std::string& bucket) {
      auto t = std::make_shared<fakeCleanup>();
      t->Bucket = bucket;
      return t;
    });
    auto types = task::NewTypeRegistry();
    ASSERT_OK(types->RegisterType("Delete Unused Upstream Buckets", kCleanupType, std::make_shared<fakeCleanup>()));
    auto made = task::NewPostgresRunner(ctx_, types, db_, "host",
                                        [l = logger_] { return std::static_pointer_cast<vorerero::Logger>(l); });
    ASSERT_OK(made);
    runner_ = made->Runner;
    cancelRunner_ = made->Cancel;
  }
  void TearDown() override {
    // The engines go first: their destructors join workers that still use the runner, the world
    // and the database. Only then can the runner be cancelled and the rest be taken away.
    engines_.clear();
    if (cancelRunner_) cancelRunner_();
    runner_.reset();
    world = nullptr;
    db_.Close();
  }

  // An engine as one server process has it; the region provider answers
  // region_ (empty: the bucket is gone).
  syncEngine& newEngine(std::chrono::nanoseconds timeout = 120s, workerTimes times = fastTimes(),
                        std::function<TimePoint()> now = {}) {
    // The constructor is called directly because NewEngine takes no workerTimes and returns only
    // the Engine interface. The vector holds pointers, so the returned reference stays valid when
    // further engines are added.
    engines_.push_back(std::make_unique<syncEngine>(
        NewPostgresJobService(db_, std::move(now)), runner_, timeout,
        [this](const Context&, const std::string&) -> Result<std::string> {
          std::lock_guard lock(regionLock_);
          return region_;
        },
        fakeServices(&broadcasts_, &broadcastLock_), times));
    return *engines_.back();
  }
  static workerTimes fastTimes() {
    // A listing batch of 2 spreads even a short bucket over several listings, so that the resume
    // position is put to use.
    return {.idleWait = 10ms, .pauseAfterRun = 1ms, .stateCheck = 20ms, .deletionDeadline = 50ms, .listingBatch = 2};
  }

  // Reads the committed row through a job service of its own, whatever an engine holds in memory.
  // A missing job fails the test and gives an empty Job.
  Job stored(const std::string& bucket) {
    auto j = NewPostgresJobService(db_)->get(ctx_, bucket);
    EXPECT_OK(j);
    return j ? *j : Job{};
  }
  std::vector<Job> broadcasts() {
    std::lock_guard lock(broadcastLock_);
    return broadcasts_;
  }
  int64_t cleanupTasks(const std::string& bucket) {
    auto r = db_.QueryRow(ctx_, "SELECT count(*) FROM tasks WHERE description = $1",
                          "Deleting unused upstream buckets for bucket \"" + bucket + "\"");
    // -1 keeps a failed query apart from a count of no tasks.
    return r ? r->Get<int64_t>(0).value_or(-1) : -1;
  }
  // A version with one segment whose instances lie in regions.
  static SourceVersion version(const std::string& key, const std::string& id, const std::vector<std::string>& regions,
                               int64_t size = 10) {
    SourceVersion v{key, id, {SourceSegment{}}};
    for (const auto& r : regions) {
      // The ids spell out key, version and region, "a@v1@" plus the region or "b@@" plus the
      // region for an unversioned b, so a test can name an instance without looking it up.
      v.Segments[0].Instances.push_back({key + "@" + id + "@" + r, r, r == kCache, size});
    }
    return v;
  }

  // v with its first instance marked for deletion.
  static SourceVersion unfinishedDeletion(SourceVersion v) {
    // v needs at least one instance; in a version made with {kFrom, kTo} the marked one is the
    // source.
    v.Segments[0].Instances[0].Tombstone = true;
    return v;
  }

  Context ctx_ = Context::Background();
  pdb::testing::ScopedDatabase database_{"t_synceng_"};
  pdb::DB db_;
  std::shared_ptr<pdb::testing::RecordingLogger> logger_ = std::make_shared<pdb::testing::RecordingLogger>();
  std::shared_ptr<task::Runner> runner_;
  CancelFunc cancelRunner_;
  fakeWorld world_;
  std::mutex regionLock_;  // guards region_
  // Equal to the target of the jobs the tests create, so a reservation passes the region check
  // unless a test changes it.
  std::string region_ = kTo;
  std::mutex broadcastLock_;  // guards broadcasts_
  std::vector<Job> broadcasts_;
  // Declared last and so destroyed first, before the locks and vectors that the engines' callbacks
  // use.
  std::vector<std::unique_ptr<syncEngine>> engines_;
};

TEST_F(SyncEngineTest, CreateJobTakesOnlyReadyAndRefusesASecondJob) {
  syncEngine& eng = newEngine();
  for (const std::string state : {"running", "READY", "", "done"}) {
    EXPECT_EQ(eng.CreateJob(ctx_, "b", kFrom, kTo, state).error(), ErrInvalidInitialState) << state;
  }
  auto none = eng.Job(ctx_, "b");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("failed to get job for bucket")) << none.error().Message();
  // The text that Job puts in front does not hide the cause: errors::Is still finds ErrNoRows.
  EXPECT_TRUE(errors::Is(none.error(), pdb::ErrNoRows));
  EXPECT_TRUE(broadcasts().empty());

  auto job = eng.CreateJob(ctx_, "b", kFrom, kTo, "ready");
  ASSERT_OK(job);
  EXPECT_EQ(stored("b"), *job);
  auto json = nlohmann::json::parse(JobJSON(*job));
  EXPECT_EQ(json["vBucket"], "b");
  EXPECT_EQ(json["fromRegion"], kFrom);
  EXPECT_EQ(json["toRegion"], kTo);
  EXPECT_EQ(json["state"], "ready");
  EXPECT_EQ(json["transferredTotal"], 0);
  // An empty reason is left out of the JSON instead of being written as empty text.
  EXPECT_FALSE(json.contains("stateInactiveReason"));
  EXPECT_EQ(json["createdAt"], json["lastStateChangeAt"]);
  EXPECT_EQ(json["createdAt"], json["lastResetAt"]);
  EXPECT_EQ(json["createdAt"], json["heartbeat"]);
  EXPECT_EQ(broadcasts(), std::vector<Job>{*job});

  // The regions are swapped, so a second job that overwrote the first would show in the comparison
  // below.
  auto second = eng.CreateJob(ctx_, "b", kTo, kFrom, "ready");
  ASSERT_FALSE(second);
  EXPECT_TRUE(pdb::IsErrDuplicateKey(second.error())) << second.error().Message();
  EXPECT_EQ(stored("b"), *job) << "the first job is unchanged";
  ASSERT_OK_AND_ASSIGN(auto listed, eng.ListJobs(ctx_));
  EXPECT_EQ(listed, std::vector<Job>{*job});
}

TEST_F(SyncEngineTest, ReservationTakesReadyJobsAndRunningOnesOnlyPastTheTimeout) {
  const TimePoint now = Now();
  // The fixed clock makes the ages exact; with a moving one, a heartbeat meant to be exactly 2
  // minutes old would already be past the timeout.
  syncEngine& eng = newEngine(2min, fastTimes(), [now] { return now; });
  auto insert = [&](const std::string& bucket, const std::string& state, std::chrono::nanoseconds age) {
    Job j{.Bucket = bucket, .FromRegion = kFrom, .ToRegion = kTo, .CreatedAt = now, .State = state};
    j.LastStateChangeAt = j.Heartbeat = now - std::chrono::duration_cast<TimePoint::duration>(age);
    ASSERT_OK(NewPostgresJobService(db_)->add(ctx_, j));
  };
  struct Case {
    std::string name;
    std::chrono::nanoseconds runningAge;
    std::set<std::string> reservable;  // in some database order
  };
  // The bound is strict: at exactly 2 minutes the job still belongs to its worker, one microsecond
  // later it can be taken. A microsecond is the finest step a PostgreSQL timestamp stores.
  for (const Case& c :
       {Case{"heartbeat 5 min old", 5min, {"ready", "running"}}, Case{"heartbeat 1 min old", 1min, {"ready"}},
        Case{"heartbeat exactly the timeout old", 2min, {"ready"}},
        Case{"heartbeat a microsecond past the timeout", 2min + 1us, {"ready", "running"}}}) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db_.Exec(ctx_, "DELETE FROM sync_jobs"));
    insert("ready", "ready", 0s);
    insert("running", "running", c.runningAge);
    // Both are an hour old, far past the timeout, so it is their state alone that keeps them from
    // being reserved.
    insert("done", "done", 1h);
    insert("inactive", "inactive", 1h);
    std::set<std::string> reserved;
    // Reserves until nothing is left, as the order of the jobs is not fixed. The loop ends because
    // a reserved job has a heartbeat of now and is not handed out again.
    for (;;) {
      auto got = eng.getAvailableJob(ctx_);
      if (!got) {
        EXPECT_EQ(got.error(), ErrNoAvailableJobs);
        break;
      }
      ASSERT_EQ(got->State, "running");
      EXPECT_EQ(got->LastStateChangeAt, now);
      EXPECT_EQ(got->Heartbeat, now);
      EXPECT_EQ(got->PreviousState, got->Bucket);  // the names are the states they started in
      EXPECT_EQ(stored(got->Bucket), *got);
      reserved.insert(got->Bucket);
      // A third name would mean that a done or inactive job was taken.
      ASSERT_LE(reserved.size(), 2u);
    }
    EXPECT_EQ(reserved, c.reservable);
  }
}

TEST_F(SyncEngineTest, JobsMoveThroughTheirStatesOnlyAsTheTableAllows) {
  syncEngine& eng = newEngine();
  ASSERT_OK_AND_ASSIGN(Job created, eng.CreateJob(ctx_, "b", kFrom, kTo, "ready"));
  // Refused because the caller's copy says ready; the store is not asked.
  EXPECT_EQ(eng.completeJob(ctx_, created).Message(), "cannot transition to done from state ready");
  EXPECT_EQ(eng.inactivateJob(ctx_, created, "x").Message(), "cannot transition to inactive from state ready");

  ASSERT_OK_AND_ASSIGN(Job running, eng.getAvailableJob(ctx_));
  EXPECT_EQ(running.PreviousState, "ready");
  auto [beat, beatErr] = eng.heartbeat(ctx_, running);
  ASSERT_OK(beatErr);
  EXPECT_GE(beat.Heartbeat, running.Heartbeat);
  auto [rec, recErr] = eng.recordObjectTransferred(ctx_, running, {"k", "", 42});
  ASSERT_OK(recErr);
  EXPECT_EQ(rec.LastProcessedObject, "k");
  EXPECT_EQ(rec.LastProcessedObjectVersion, "null");
  EXPECT_EQ(rec.TransferredTotal, 1);
  EXPECT_EQ(rec.TransferredBytes, 42);
  // Progress must keep the reservation's token, or the next call with the earlier record would be
  // refused.
  EXPECT_EQ(rec.LastStateChangeAt, running.LastStateChangeAt);
  EXPECT_EQ(stored("b"), rec);

  ASSERT_OK(eng.completeJob(ctx_, rec));
  Job done = stored("b");
  EXPECT_EQ(done.State, "done");
  EXPECT_EQ(done.PreviousState, "running");
  EXPECT_EQ(done.TransferredTotal, 1);
  EXPECT_EQ(cleanupTasks("b"), 1);
  EXPECT_EQ(broadcasts().back(), done);
  // Final: nothing but removal leaves "done" or "inactive".
  EXPECT_EQ(eng.completeJob(ctx_, rec).Message(), "cannot transition to done from state done");
  EXPECT_EQ(eng.heartbeat(ctx_, rec).second, ErrJobStateChanged);
  EXPECT_EQ(eng.recordObjectTransferred(ctx_, rec, {"k2", "v", 1}).second, ErrJobStateChanged);
  EXPECT_EQ(eng.getAvailableJob(ctx_).error(), ErrNoAvailableJobs);
  EXPECT_EQ(stored("b"), done);

  ASSERT_OK(eng.CreateJob(ctx_, "i", kFrom, kTo, "ready"));
  ASSERT_OK_AND_ASSIGN(Job second, eng.getAvailableJob(ctx_));
  ASSERT_OK(eng.inactivateJob(ctx_, second, "why"));
  Job inactive = stored("i");
  EXPECT_EQ(inactive.State, "inactive");
  EXPECT_EQ(inactive.StateInactiveReason, "why");
  EXPECT_EQ(eng.completeJob(ctx_, second).Message(), "cannot transition to done from state inactive");
  EXPECT_EQ(cleanupTasks("i"), 0) << "a refused completion schedules nothing";

  const size_t before = broadcasts().size();
  ASSERT_OK(eng.RemoveJob(ctx_, "i"));
  ASSERT_OK(eng.RemoveJob(ctx_, "never"));
  auto sent = broadcasts();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before], inactive) << "the removed record is broadcast";
  EXPECT_EQ(sent[before + 1].Bucket, "never");
  EXPECT_FALSE(eng.Job(ctx_, "i"));
}

TEST_F(SyncEngineTest, ReservationOfAJobWhoseBucketMovedOrWentMakesItInactive) {
  syncEngine& eng = newEngine();
  struct Case {
    std::string region;
    std::string reason;
  };
  // The second case has the bucket back in kFrom while the job still leads to kTo.
  for (const Case& c : {Case{"", "virtual bucket no longer exists"},
                        Case{kFrom, "virtual bucket configuration incompatible with sync job configuration"}}) {
    // In the first round there is no job yet; removing a missing one succeeds, so the loop needs
    // no special case.
    ASSERT_OK(eng.RemoveJob(ctx_, "b"));
    ASSERT_OK(eng.CreateJob(ctx_, "b", kFrom, kTo, "ready"));
    {
      std::lock_guard lock(regionLock_);
      region_ = c.region;
    }
    ASSERT_OK_AND_ASSIGN(Job got, eng.getAvailableJob(ctx_));
    EXPECT_TRUE(got.Bucket.empty());
    EXPECT_EQ(stored("b").State, "inactive");
    EXPECT_EQ(stored("b").StateInactiveReason, c.reason);
  }
}

// A heartbeat in flight while a transfer is recorded, many times over: the
// updates lock the row, so none writes back a stale record.
TEST_F(SyncEngineTest, HeartbeatsInterleavedWithRecordedTransfersLoseNoCounter) {
  syncEngine& eng = newEngine();
  ASSERT_OK(eng.CreateJob(ctx_, "b", kFrom, kTo, "ready"));
  ASSERT_OK_AND_ASSIGN(Job running, eng.getAvailableJob(ctx_));
  // Four recorders with 10 transfers of 3 bytes each, against three threads that send heartbeats
  // without pause: the row must end at 40 transfers and 120 bytes, and a lost update would leave
  // less.
  constexpr int kTransfers = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> beats{0};
  std::vector<std::jthread> heartbeats;
  for (int t = 0; t < 3; ++t) {
    heartbeats.emplace_back([&] {
      while (!stop) {
        auto [j, err] = eng.heartbeat(ctx_, running);
        EXPECT_OK(err);
        ++beats;
      }
    });
  }
  {
    // The end of this block joins the recorders, and only then are the heartbeats stopped, so they
    // go on through all the transfers.
    std::vector<std::jthread> recorders;
    for (int t = 0; t < 4; ++t) {
      recorders.emplace_back([&, t] {
        for (int i = 0; i < kTransfers / 4; ++i) {
          // All threads pass the same record, whose counters stay at 0; the sums can only come
          // from the stored row.
          EXPECT_OK(eng.recordObjectTransferred(ctx_, running, {"k" + std::to_string(t), "", 3}).second);
        }
      });
    }
  }
  // Must be set before the clear below, which joins the threads: they watch this flag and not
  // their stop token, so the join would never end.
  stop = true;
  heartbeats.clear();
  EXPECT_GT(beats.load(), 0);
  Job j = stored("b");
  EXPECT_EQ(j.TransferredTotal, kTransfers);
  EXPECT_EQ(j.TransferredBytes, 3 * kTransfers);
  EXPECT_EQ(j.State, "running");
}

// After a take-over the first worker's reservation is void: every change it
// makes fails, and the new owner's go through.
TEST_F(SyncEngineTest, ATakenOverReservationChangesNothing) {
  syncEngine& first = newEngine(1min);
  syncEngine& second = newEngine(1min);
  ASSERT_OK(first.CreateJob(ctx_, "b", kFrom, kTo, "ready"));
  ASSERT_OK_AND_ASSIGN(Job mine, first.getAvailableJob(ctx_));
  EXPECT_EQ(second.getAvailableJob(ctx_).error(), ErrNoAvailableJobs) << "a live heartbeat keeps the job";
  // Ages the heartbeat past the 1-minute timeout instead of waiting for it.
  ASSERT_OK(db_.Exec(ctx_, "UPDATE sync_jobs SET heartbeat = heartbeat - interval '2 minutes'"));
  ASSERT_OK_AND_ASSIGN(Job theirs, second.getAvailableJob(ctx_));
  EXPECT_EQ(theirs.PreviousState, "running");
  EXPECT_NE(theirs.LastStateChangeAt, mine.LastStateChangeAt);

  EXPECT_EQ(first.heartbeat(ctx_, mine).second, ErrJobStateChanged);
  EXPECT_EQ(first.recordObjectTransferred(ctx_, mine, {"k", "v", 1}).second, ErrJobStateChanged);
  EXPECT_EQ(first.recordObjectSkipped(ctx_, mine, {"k", "v"}).second, ErrJobStateChanged);
  EXPECT_EQ(first.completeJob(ctx_, mine), ErrJobStateChanged);
  EXPECT_EQ(first.inactivateJob(ctx_, mine, "x"), ErrJobStateChanged);
  // After five refused calls the row is still exactly what the second engine reserved.
  EXPECT_EQ(stored("b"), theirs);
  EXPECT_OK(second.recordObjectTransferred(ctx_, theirs, {"k", "v", 1}).second);
  EXPECT_OK(second.completeJob(ctx_, theirs));
}

TEST_F(SyncEngineTest, WorkerMovesEveryVersionAndFinishes) {
  {
    std::lock_guard lock(world_.mu);
    world_.buckets["b"] = {
        version("a", "v2", {kFrom}, 100),
        version("a", "v1", {kFrom}, 200),
        version("b", "", {kFrom}, 5),     // unversioned
        version("c", "v1", {kTo}, 7),     // already moved
        version("d", "v1", {kCache}, 9),  // only in the cache
        version("e", "v1", {kCache, kFrom}, 11),
        version("f", "v1", {kFrom, kTo}, 13),                      // copied before a crash, not yet deleted
        unfinishedDeletion(version("f2", "v1", {kFrom, kTo}, 3)),  // a crash between a deletion's mark and its end
        version("g", "v1", {}, 0),                                 // a delete marker: no data
        version("h", "v1", {kFrom}, 17),                           // gone since the listing
        version("i", "v1", {kFrom}, 19),                           // gone, and the last one listed
    };
    world_.gone = {"h/v1", "i/v1"};
    // Each copy takes three runs, so the worker has to follow the continuations to the end before
    // it deletes a source.
    world_.followUps = 2;
  }
  syncEngine& eng = newEngine();
  ASSERT_OK(eng.CreateJob(ctx_, "b", kFrom, kTo, "ready"));
  eng.StartWorkers(ctx_);
  ASSERT_TRUE(eventually([&] { return stored("b").State == "done"; }));
  Job j = stored("b");
  // Of the eleven versions h and i are skipped and nine count as transferred, among them c, d, f,
  // f2 and g, which needed no copy. The bytes come only from the four real copies: 100 + 200 + 5 +
  // 11 = 316.
  EXPECT_EQ(j.TransferredTotal, 9);
  EXPECT_EQ(j.SkippedTotal, 2);
  EXPECT_EQ(j.TransferredBytes, 100 + 200 + 5 + 11);
  // i was skipped, so this position shows that a skip moves the resume position as a transfer
  // does.
  EXPECT_EQ(j.LastProcessedObject, "i");
  EXPECT_EQ(j.LastProcessedObjectVersion, "v1");
  // Scheduled once the completion has committed.
  EXPECT_TRUE(eventually([&] { return cleanupTasks("b") == 1; }));
  EXPECT_EQ(cleanupTasks("b"), 1);
  std::lock_guard lock(world_.mu);
  // Copied are only versions with an instance in kFrom and none in kTo. f and f2 have their copy
  // already and merely lose the source, so they appear among the deletions alone.
  EXPECT_EQ(world_.copied,
            (std::vector<std::string>{"a@v2@" + kFrom, "a@v1@" + kFrom, "b@@" + kFrom, "e@v1@" + kFrom}));
  EXPECT_EQ(world_.deleted, (std::vector<std::string>{"a@v2@" + kFrom, "a@v1@" + kFrom, "b@@" + kFrom, "e@v1@" + kFrom,
                                                      "f@v1@" + kFrom, "f2@v1@" + kFrom}));
  for (const auto& v : world_.buckets["b"]) {
    for (const auto& i : v.Segments[0].Instances) {
      // h and i were gone at the refresh, so the worker left their instances where they were.
      if (v.Key != "h" && v.Key != "i") {
        EXPECT_NE(i.RegionID, kFrom) << v.Key;
      }
    }
  }
}

TEST_F(SyncEngineTest, FailuresMakeTheJobInactiveWithTheirReason) {
  struct Case {
    std::string name;
    std::function<void(fakeWorld&)> inject;
    std::string reason;
  };
  // The expected reason names the step that failed; the injected text, such as "database down",
  // does not appear in it.
  const std::vector<Case> cases = {
      {"listing fails (bucket deleted)", [](fakeWorld& w) { w.listError = "couldn't find bucket config. Name = b"; },
       "failed to list objects from source bucket"},
      {"refresh fails", [](fakeWorld& w) { w.refreshError = "database down"; }, "failed to refresh object info: a"},
      {"copy fails", [](fakeWorld& w) { w.failCopy = "a@v1@" + kFrom; }, "error transferring object a"},
      {"deletion fails", [](fakeWorld& w) { w.failDelete = "a@v1@" + kFrom; }, "error transferring object a"},
      {"deletion never answers", [](fakeWorld& w) { w.hangDeletes = true; }, "error transferring object a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(world_.mu);
      world_.reset();
      world_.buckets["b"] = {version("a", "v1", {kFrom})};
      c.inject(world_);
    }
    // The engine of the previous case has to go before the job is created again, or its worker
    // could reserve it.
    engines_.clear();
    syncEngine& eng = newEngine();
    ASSERT_OK(eng.RemoveJob(ctx_, "b"));
    ASSERT_OK(eng.CreateJob(ctx_, "b", kFrom, kTo, "ready"));
    eng.StartWorkers(ctx_);
    ASSERT_TRUE(eventually([&] { return stored("b").State == "inactive"; }));
    EXPECT_EQ(stored("b").StateInactiveReason, c.reason);
    // This holds even where the copy succeeded and only the deletion failed: a version counts once
    // its source is dealt with.
    EXPECT_EQ(stored("b").TransferredTotal, 0);
  }
}

TEST_F(SyncEngineTest, RemovingAJobDuringACopyCancelsTheCopy) {
  {
    std::lock_guard lock(world_.mu);
    world_.buckets["b"] = {version("big", "v1", {kFrom}), version("next", "v1", {kFrom})};
    // Keeps the first copy in flight, so that the removal falls into it.
    world_.blockCopies = true;
  }
  syncEngine& eng = newEngine();
  ASSERT_OK(eng.CreateJob(ctx_, "b", kFrom, kTo, "ready"));
  eng.StartWorkers(ctx_);
  ASSERT_TRUE(eventually([&] { return stored("b").State == "running"; }));
  ASSERT_OK(eng.RemoveJob(ctx_, "b"));
  // The heartbeat period is 60 seconds here, so it is the state check, every 20 ms, that has to
  // notice the missing job in time.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(world_.mu);
    return !world_.aborted.empty();
  }));
  std::lock_guard lock(world_.mu);
  EXPECT_EQ(world_.aborted, std::vector<std::string>{"big@v1@" + kFrom});
  EXPECT_TRUE(world_.deleted.empty()) << "a cancelled copy keeps its source";
  EXPECT_FALSE(eng.Job(ctx_, "b")) << "the ended run does not write the job back";
}

// Two processes: the second takes the job over only once the first one's
// heartbeat is stale; the first then stops its copy and records nothing.
TEST_F(SyncEngineTest, TwoWorkersNeverRunOneJob) {
  {
    std::lock_guard lock(world_.mu);
    world_.buckets["b"] = {version("a", "v1", {kFrom}), version("b", "v1", {kFrom})};
    world_.blockCopies = true;
  }
  // A long timeout: the first worker's heartbeats keep its job.
  syncEngine& first = newEngine(1h);
  ASSERT_OK(first.CreateJob(ctx_, "b", kFrom, kTo, "ready"));
  first.StartWorkers(ctx_);
  ASSERT_TRUE(eventually([&] { return stored("b").State == "running"; }));
  const Job firstReservation = stored("b");
  syncEngine& second = newEngine(1h);
  second.StartWorkers(ctx_);
  // The second worker polls meanwhile and finds nothing to take.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stored("b").LastStateChangeAt, firstReservation.LastStateChangeAt);
  {
    std::lock_guard lock(world_.mu);
    world_.blockCopies = false;  // the second worker's copies go through
  }
  // The first worker falls silent: its heartbeat ages past the timeout.
  ASSERT_OK(db_.Exec(ctx_, "UPDATE sync_jobs SET heartbeat = heartbeat - interval '2 hours'"));
  ASSERT_TRUE(eventually([&] { return stored("b").State == "done"; }));
  Job j = stored("b");
  // The new token shows that the job was finished under a second reservation.
  EXPECT_NE(j.LastStateChangeAt, firstReservation.LastStateChangeAt);
  EXPECT_EQ(j.TransferredTotal, 2);
  // The first worker notices at its next state check, whenever that falls.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(world_.mu);
    return !world_.aborted.empty();
  }));
  std::lock_guard lock(world_.mu);
  EXPECT_EQ(world_.aborted, std::vector<std::string>{"a@v1@" + kFrom}) << "the first worker stopped its copy";
  // a appears once although both workers began to copy it, because the first one never got past
  // its wait.
  EXPECT_EQ(world_.copied, (std::vector<std::string>{"a@v1@" + kFrom, "b@v1@" + kFrom}));
}

TEST_F(SyncEngineTest, HeartbeatsAreRenewedDuringALongCopy) {
  {
    std::lock_guard lock(world_.mu);
    world_.buckets["b"] = {version("big", "v1", {kFrom})};
    // The copy does not end by itself; it is cancelled when TearDown destroys the engine.
    world_.blockCopies = true;
  }
  // A period of 20 ms, and state checks far apart.
  workerTimes times = fastTimes();
  // With the next check an hour away, the heartbeats have to come from the copy's own wait and not
  // from a side effect of the checks.
  times.stateCheck = 1h;
  syncEngine& eng = newEngine(40ms, times);
  ASSERT_OK(eng.CreateJob(ctx_, "b", kFrom, kTo, "ready"));
  eng.StartWorkers(ctx_);
  ASSERT_TRUE(eventually([&] { return stored("b").State == "running"; }));
  const Job reserved = stored("b");
  ASSERT_TRUE(eventually([&] { return stored("b").Heartbeat > reserved.Heartbeat; }));
  const Job later = stored("b");
  // A second renewal shows that heartbeats repeat, where the first could have been a single one.
  ASSERT_TRUE(eventually([&] { return stored("b").Heartbeat > later.Heartbeat; }));
  EXPECT_EQ(stored("b").LastStateChangeAt, reserved.LastStateChangeAt) << "the worker kept its job";
}

// The job store, whose next update fails once as a dropped connection would.
class flakyJobs final : public jobService {
 public:
  explicit flakyJobs(std::shared_ptr<jobService> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> failNextUpdate{false};

  Error add(const Context& ctx, const Job& job) override { return inner_->add(ctx, job); }
  Result<Job> get(const Context& ctx, const std::string& bucket) override { return inner_->get(ctx, bucket); }
  Result<std::vector<Job>> list(const Context& ctx) override { return inner_->list(ctx); }
  Result<Job> remove(const Context& ctx, const std::string& bucket) override { return inner_->remove(ctx, bucket); }
  Result<Job> reserveAvailable(const Context& ctx, std::chrono::nanoseconds timeout) override {
    return inner_->reserveAvailable(ctx, timeout);
  }
  std::pair<Job, Error> update(const Context& ctx, const std::string& bucket, const JobChange& change) override {
    // exchange lets one call fail even when several arrive together. The failure comes before the
    // inner store is reached, so the row stays as it was.
    if (failNextUpdate.exchange(false)) return {Job{}, errors::New("connection reset by peer")};
    return inner_->update(ctx, bucket, change);
  }

 private:
  std::shared_ptr<jobService> inner_;
};

TEST_F(SyncEngineTest, AFailedHeartbeatDoesNotEndTheHeartbeatsOfALongCopy) {
  {
    std::lock_guard lock(world_.mu);
    world_.buckets["b"] = {version("big", "v1", {kFrom})};
    world_.blockCopies = true;
  }
  auto jobs = std::make_shared<flakyJobs>(NewPostgresJobService(db_));
  workerTimes times = fastTimes();
  times.stateCheck = 1h;
  // Built by hand because newEngine would make its own job service in place of the flaky one.
  engines_.push_back(std::make_unique<syncEngine>(
      jobs, runner_, 40ms, [](const Context&, const std::string&) -> Result<std::string> { return kTo; },
      fakeServices(&broadcasts_, &broadcastLock_), times));
  syncEngine& eng = *engines_.back();
  ASSERT_OK(eng.CreateJob(ctx_, "b", kFrom, kTo, "ready"));
  jobs->failNextUpdate = true;  // the copy's first heartbeat: nothing else updates the job before it
  eng.StartWorkers(ctx_);
  ASSERT_TRUE(eventually([&] { return stored("b").State == "running"; }));
  const Job reserved = stored("b");
  // A cleared flag means that the failing update has been made; a newer heartbeat in the row then
  // shows that the worker tried again.
  ASSERT_TRUE(eventually([&] { return !jobs->failNextUpdate && stored("b").Heartbeat > reserved.Heartbeat; }));
  EXPECT_EQ(stored("b").LastStateChangeAt, reserved.LastStateChangeAt);
}

TEST_F(SyncEngineTest, NewEngineRefusesATimeoutWithoutHeartbeatPeriod) {
  // Half of 1 ns is 0 in integer arithmetic, so it is refused like zero and the negative timeout.
  // The empty region provider and services are enough, as no worker is started.
  for (auto t : {std::chrono::nanoseconds(-1s), 0ns, 1ns}) {
    EXPECT_FALSE(NewEngine(NewPostgresJobService(db_), runner_, t, {}, {})) << t.count();
  }
  EXPECT_OK(NewEngine(NewPostgresJobService(db_), runner_, 2ns, {}, {}));
  EXPECT_EQ(HeartbeatPeriod(120s), 60s);
}

TEST_F(SyncEngineTest, TheWorkerEndsWithItsContext) {
  syncEngine& eng = newEngine(120s, workerTimes{});  // the 2-second idle wait
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  eng.StartWorkers(ctx);
  // Gives the worker time to find no job and enter its idle wait, so that the cancellation meets
  // it there.
  std::this_thread::sleep_for(20ms);
  cancel();
  engines_.clear();  // joins the worker: ends only when the wait watches ctx
}

}  // namespace
}  // namespace vorerero::synceng
