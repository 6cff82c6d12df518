// The catalogue's stored forms, registration, factories and retry delays.
#include "cmd/bridge/tasks/catalogue.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "cmd/bridge/tasks/cache_sweep.h"
#include "cmd/bridge/tasks/run_shape.h"
#include "internal/synceng/task_hooks.h"
#include "pkg/objectregistry/tasks.h"

namespace vorerero::bridge::tasks {
namespace {

using namespace std::chrono_literals;

// Records log entries.
class recordingLog final : public Logger {
 public:
  struct entry {
    std::string message;
    std::vector<LogField> fields;
  };
  // Debug and Info entries are dropped, so the size of entries counts errors alone.
  void Debug(std::string_view, const std::vector<LogField>&) override {}
  void Info(std::string_view, const std::vector<LogField>&) override {}
  void Error(std::string_view m, const std::vector<LogField>& f) override { entries.push_back({std::string(m), f}); }
  std::vector<entry> entries;
};

class CatalogueTest : public ::testing::Test {
 protected:
  // RegisterTaskTypes returns an Error that tests true on failure, hence ASSERT_FALSE. Googletest
  // builds a new fixture for each test, so each one fills its own registry and does not meet types
  // registered by another.
  void SetUp() override { ASSERT_FALSE(RegisterTaskTypes(*types_)); }

  // The registry finds the type from the task object, so callers pass no id. The checks are EXPECT
  // with a fallback value because googletest's fatal ASSERT macros do not compile in a function
  // that returns a value.
  std::string encode(const task::Task& t) {
    auto item = types_->lookupType(t);
    EXPECT_TRUE(item) << item.error().Message();
    if (!item) return "";
    auto data = item->encode(t);
    EXPECT_TRUE(data) << data.error().Message();
    return data.value_or("");
  }
  // Gives null both when decoding fails and when the id belongs to a type other than T, so callers
  // assert the pointer before they use it.
  template <class T>
  std::shared_ptr<T> decode(std::string_view typeID, const std::string& data) {
    auto t = types_->unmarshal(*UUID::Parse(typeID), data);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? std::dynamic_pointer_cast<T>(*t) : nullptr;
  }

  std::shared_ptr<task::TypeRegistry> types_ = task::NewTypeRegistry();
};

TEST_F(CatalogueTest, RecordsAreStoredWithTheirMembersInFieldOrder) {
  DeleteSegmentTask ds;
  ds.SegmentID = "seg";
  ds.RetryCounter = 3;
  // Whole texts are compared, so a renamed, moved or added member fails the test as surely as a
  // wrong value.
  EXPECT_EQ(encode(ds), R"({"SegmentID":"seg","RetryCounter":3})");

  CopySegmentInstanceTask copy;
  copy.SegmentInstanceID = "inst";
  copy.EnsureEncrypted = true;
  // Fields left untouched are still written: the flags as false, the counter as 0 and the absent
  // progress as null.
  EXPECT_EQ(encode(copy),
            R"({"SegmentInstanceID":"inst","DeleteSourceOnSuccess":false,"AbortUploadOnContextCancel":false,)"
            R"("EnsureEncrypted":true,"RetryCounter":0,"Progress":null})");

  ProcessWriteBackCacheObjectTask wbc;
  wbc.ObjectID = "obj";
  wbc.BucketID = *UUID::Parse("8d8465a8-7342-4a38-8c74-ec57d8c8d9cd");
  wbc.Key = "a/b";
  wbc.SegmentInstanceID = "inst";
  wbc.SkipEDP = true;
  EXPECT_EQ(encode(wbc), R"({"ObjectID":"obj","BucketID":"8d8465a8-7342-4a38-8c74-ec57d8c8d9cd","Key":"a/b",)"
                         R"("SegmentInstanceID":"inst","SkipEDP":true,"RetryCounter":0})");

  DeleteSegmentInstanceTask di;
  di.SegmentInstanceID = "inst";
  EXPECT_EQ(encode(di), R"({"SegmentInstanceID":"inst","RetryCounter":0})");
  DeleteUnusedUpstreamBucketsTask unused;
  unused.Bucket = "photos";
  EXPECT_EQ(encode(unused), R"({"Bucket":"photos"})");
  DeleteRetiredVirtualBucketTask vb;
  // This id is a string in the record, while BackendID below is a UUID. Both end up as a JSON
  // string in the same notation.
  vb.BucketID = "74083e3b-3cf6-4164-a36b-f18750625e7b";
  EXPECT_EQ(encode(vb), R"({"BucketID":"74083e3b-3cf6-4164-a36b-f18750625e7b","RetryCounter":0})");
  DeleteRetiredBackendTask be;
  be.BackendID = *UUID::Parse("d5d1ec06-7976-47dd-b5d0-2546fc823018");
  be.RetryCounter = 2;
  EXPECT_EQ(encode(be), R"({"BackendID":"d5d1ec06-7976-47dd-b5d0-2546fc823018","RetryCounter":2})");
}

TEST_F(CatalogueTest, TheMigrationsDeleteSegmentFormDecodesLikeTheRunnersOwn) {
  // The two texts differ only in the spaces after colons and commas. Encoding both again must give
  // one and the same text, so the spacing leaves no trace in the record.
  auto migrated = decode<DeleteSegmentTask>(kDeleteSegmentTaskType, R"({"SegmentID": "s-1", "RetryCounter": 0})");
  auto written = decode<DeleteSegmentTask>(kDeleteSegmentTaskType, R"({"SegmentID":"s-1","RetryCounter":0})");
  ASSERT_TRUE(migrated && written);
  EXPECT_EQ(migrated->SegmentID, "s-1");
  EXPECT_EQ(encode(*migrated), encode(*written));
}

TEST_F(CatalogueTest, ACopyWithNullOrMissingProgressStartsFromTheBeginning) {
  // The first text spells the null out; the second leaves the member out and also swaps the other
  // two, which shows that order does not matter when decoding.
  for (const char* data : {R"({"SegmentInstanceID":"i","RetryCounter":4,"Progress":null})",
                           R"({"RetryCounter":4,"SegmentInstanceID":"i"})"}) {
    auto t = decode<CopySegmentInstanceTask>(kCopySegmentInstanceTaskType, data);
    ASSERT_TRUE(t) << data;
    EXPECT_FALSE(t->Progress) << data;
    EXPECT_EQ(t->SegmentInstanceID, "i");
    EXPECT_EQ(t->RetryCounter, 4);
    EXPECT_FALSE(t->DeleteSourceOnSuccess);
  }
}

TEST_F(CatalogueTest, ACopysProgressSurvivesTheRoundTrip) {
  CopySegmentInstanceTask copy;
  copy.SegmentInstanceID = "inst";
  copy.DeleteSourceOnSuccess = true;
  copy.AbortUploadOnContextCancel = true;
  copy.RetryCounter = 7;
  copySegmentInstanceProgress p;
  p.PartSize = 104857600;
  p.CoderDataSize = 419430400;
  p.TargetRegion = UUID::NewRandom();
  p.TargetBucket = UUID::NewRandom();
  p.UpstreamUploadID = "upload-1";
  p.UpstreamKey = UUID::NewRandom().String();
  // The first etag contains quotation marks, which have to be escaped in the stored text and come
  // back as they were. The second part is shorter, as a last part may be.
  p.UploadedParts = {{1, "\"etag-1\"", 104857600}, {2, "etag-2", 5}};
  p.PerformEncryption = true;
  p.SegmentConfig.Dispersal = objectregistry::DispersalMethod::Kolvi;
  // Coder begins with a NUL byte. The explicit length of 2 keeps the string constructor from
  // stopping there, so the round trip covers binary content too.
  p.SegmentConfig.Tarnel =
      objectregistry::TarnelConfig{.K = 4, .M = 2, .Profile = 1, .Coder = std::string("\0\x01", 2)};
  copy.Progress = p;

  const std::string data = encode(copy);
  // The region is random, so the searched text ends at the opening quote of its value.
  EXPECT_NE(data.find(R"("Progress":{"PartSize":104857600,"CoderDataSize":419430400,"TargetRegion":")"),
            std::string::npos)
      << data;
  EXPECT_NE(data.find(R"("UploadedParts":[{"PartNumber":1,"UpstreamETag":"\"etag-1\"","Size":104857600},)"),
            std::string::npos)
      << data;
  auto back = decode<CopySegmentInstanceTask>(kCopySegmentInstanceTaskType, data);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->Progress);
  EXPECT_EQ(*back->Progress, p);
  EXPECT_TRUE(back->DeleteSourceOnSuccess && back->AbortUploadOnContextCancel);
  EXPECT_EQ(back->RetryCounter, 7);
  // Encoding the decoded record again must give the same text, which also covers the members not
  // compared one by one above.
  EXPECT_EQ(encode(*back), data);
}

TEST_F(CatalogueTest, MalformedDataIsADecodingErrorNotAFault) {
  // The texts fail at different steps: an array in requireObject, a number for a string in member,
  // a bad UUID in uuidMember, a bad dispersal in ParseSegmentConfig, and a cut-off text in the
  // JSON parser itself.
  for (const char* data : {"[1]", R"({"SegmentInstanceID":5})", R"({"Progress":{"TargetRegion":"nope"}})",
                           R"({"Progress":{"SegmentConfig":{"Dispersal":"x"}}})", "{"}) {
    EXPECT_FALSE(types_->unmarshal(*UUID::Parse(kCopySegmentInstanceTaskType), data)) << data;
  }
}

// One sweep per deployment, its cursor and candidates carried in its row.
TEST_F(CatalogueTest, TheCacheSweepIsUniqueAndCarriesItsState) {
  SweepCacheTask sweep;
  auto item = types_->lookupType(sweep);
  ASSERT_TRUE(item) << item.error().Message();
  EXPECT_EQ(item->name, "Sweep Cache");
  EXPECT_EQ(item->typeID.String(), kSweepCacheTaskType);
  EXPECT_TRUE(item->unique);
  // A sweep that has not run yet still writes both members, with an empty list of candidates.
  EXPECT_EQ(encode(sweep), R"({"Cursor":"","Candidates":[]})");

  const UUID cursor = *UUID::Parse("00000000-0000-4000-8000-00000000000a");
  const UUID key = *UUID::Parse("00000000-0000-4000-8000-00000000000b");
  // The time is built from whole seconds and stored as that count, 1700000000, so it comes back
  // equal in the comparison below.
  sweep.State = {.Cursor = cursor, .Candidates = {{key, wbc::SweepTime(std::chrono::seconds(1700000000))}}};
  const std::string data = encode(sweep);
  EXPECT_EQ(data, R"({"Cursor":"00000000-0000-4000-8000-00000000000a","Candidates":[)"
                  R"({"Key":"00000000-0000-4000-8000-00000000000b","FirstSeen":1700000000}]})");
  auto back = decode<SweepCacheTask>(kSweepCacheTaskType, data);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->State.Cursor, cursor);
  EXPECT_EQ(back->State.Candidates, sweep.State.Candidates);
  // Both members may be missing, as in the other records.
  ASSERT_TRUE(decode<SweepCacheTask>(kSweepCacheTaskType, "{}"));
  // The last text shows that one bad key inside a candidate rejects the whole record, not just
  // that candidate.
  for (const char* bad : {"[1]", R"({"Cursor":"nope"})", R"({"Candidates":[{"Key":"x","FirstSeen":1}]})"}) {
    EXPECT_FALSE(types_->unmarshal(*UUID::Parse(kSweepCacheTaskType), bad)) << bad;
  }
}

TEST_F(CatalogueTest, TheSevenTypesAreRegisteredUnderTheirNamesAndIds) {
  struct row {
    std::shared_ptr<task::Task> task;
    std::string_view name, id;
  };
  // The ids are spelled out instead of taken from the constants, so changing a constant fails
  // here. Stored rows depend on them, because unmarshal picks the decoder by id.
  const row rows[] = {
      {std::make_shared<DeleteSegmentTask>(), "Delete Segment", "9bc1e18e-63e5-4c0f-83bd-e7b57d5f2aad"},
      {std::make_shared<CopySegmentInstanceTask>(), "Copy Segment Instance", "04bdfdbc-70a5-463e-b49d-3d5461bbf56b"},
      {std::make_shared<DeleteSegmentInstanceTask>(), "Delete Segment Instance",
       "bade8cac-1993-4ad2-b370-52eb3c43d201"},
      {std::make_shared<ProcessWriteBackCacheObjectTask>(), "Process WBC Segment Instance",
       "8d8465a8-7342-4a38-8c74-ec57d8c8d9cd"},
      {std::make_shared<DeleteUnusedUpstreamBucketsTask>(), "Delete Unused Upstream Buckets",
       "ada45c85-bac8-4b2f-a8ff-4de7a6a44d1d"},
      {std::make_shared<DeleteRetiredVirtualBucketTask>(), "Delete Retired Virtual Bucket",
       "74083e3b-3cf6-4164-a36b-f18750625e7b"},
      {std::make_shared<DeleteRetiredBackendTask>(), "Delete Retired Backend", "d5d1ec06-7976-47dd-b5d0-2546fc823018"},
  };
  for (const row& r : rows) {
    auto item = types_->lookupType(*r.task);
    ASSERT_TRUE(item) << r.name;
    EXPECT_EQ(item->name, r.name);
    EXPECT_EQ(item->typeID.String(), r.id);
    // Unlike the cache sweep, none of these is unique.
    EXPECT_FALSE(item->unique) << r.name;
  }
  // SetUp has already registered the types in this registry, so the second call must return an
  // error.
  EXPECT_TRUE(RegisterTaskTypes(*types_)) << "a second registration of the same types fails";
}

TEST_F(CatalogueTest, TheFactoriesBuildFreshRecords) {
  auto seg = objectregistry::detail::deleteSegmentTask("s-9");
  ASSERT_TRUE(seg);
  // The first dereference opens the result, the second the task pointer inside it.
  EXPECT_EQ(encode(**seg), R"({"SegmentID":"s-9","RetryCounter":0})");

  const UUID bucket = UUID::NewRandom();
  auto wbc = objectregistry::detail::objectUploadProcessingTask("o", bucket, "k", "i", true);
  ASSERT_TRUE(wbc);
  // The factory hands out a pointer to the base type, so the cast also proves which record was
  // built.
  auto* p = dynamic_cast<ProcessWriteBackCacheObjectTask*>(wbc->get());
  ASSERT_TRUE(p);
  EXPECT_EQ(std::tie(p->ObjectID, p->BucketID, p->Key, p->SegmentInstanceID, p->SkipEDP, p->RetryCounter),
            std::make_tuple(std::string("o"), bucket, std::string("k"), std::string("i"), true, int64_t{0}));

  // The provider takes the id and the two flags alone. EnsureEncrypted stays false and the
  // progress empty, so such a copy starts from its first part.
  auto copy = synceng::copySegmentInstanceTaskProvider()("i", true, true);
  EXPECT_EQ(encode(*copy), R"({"SegmentInstanceID":"i","DeleteSourceOnSuccess":true,)"
                           R"("AbortUploadOnContextCancel":true,"EnsureEncrypted":false,"RetryCounter":0,)"
                           R"("Progress":null})");
  EXPECT_EQ(encode(*synceng::deleteSegmentInstanceTaskProvider()("i")),
            R"({"SegmentInstanceID":"i","RetryCounter":0})");
  EXPECT_EQ(encode(*synceng::deleteUnusedUpstreamBucketsProvider()("b")), R"({"Bucket":"b"})");
}

// The delay is two to the power of the attempt, in minutes, up to the maximum. Attempt 10 gives
// 1024 minutes, about 17 hours; attempt 11 would give 2048 minutes, about 34 hours, and is cut to
// 24. Zero and negative attempts give one minute.
TEST(RetryDelayTest, ExponentialDelaySaturatesAtItsMaximum) {
  struct row {
    int64_t attempt;
    std::chrono::nanoseconds maximum, want;
  };
  // The large attempts guard against overflow. Two to the 27th minutes is about 8.05e18
  // nanoseconds and still fits a signed 64-bit count, which ends near 9.22e18; attempt 28 is the
  // first that does not. The result must then be the maximum and not a wrapped value, even when
  // the maximum is itself the largest count.
  const row rows[] = {
      {1, 24h, 2min},
      {2, 24h, 4min},
      {10, 24h, 1024min},
      {11, 24h, 24h},
      {28, 24h, 24h},
      {50, 24h, 24h},
      {60, 24h, 24h},
      {INT64_MAX, 24h, 24h},
      {0, 24h, 1min},
      {-5, 24h, 1min},
      {50, std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max()},
      {3, 5min, 5min},
  };
  for (const row& r : rows) {
    EXPECT_EQ(generateTaskRetryDelay(r.attempt, r.maximum), r.want) << r.attempt;
  }
}

// Three kinds of delay are covered: one minute more per retry up to 30 minutes for segments and
// copies, a fixed 60 seconds for segment instance deletion and uploaded objects, and a doubling
// delay up to 24 hours for retired buckets and backends.
TEST(RetryDelayTest, EachTypesRetryHasItsMessageDescriptionAndDelay) {
  struct row {
    // A row holds a callable and not a finished result, because At depends on the moment
    // scheduleRetry runs and the loop reads the clock around that call.
    std::function<task::RunResult(Logger&)> retry;
    std::string message, description;
    std::chrono::nanoseconds delay;
  };
  // The delay is the counter plus one, in minutes: counter 0 gives 1 minute, 1 gives 2 and 29
  // gives 30, where it stays, as counter 400 shows.
  auto seg = [](int64_t n) {
    return [n](Logger& log) {
      DeleteSegmentTask t;
      t.SegmentID = "s";
      t.RetryCounter = n;
      return t.scheduleRetry(log, errors::New("boom"));
    };
  };
  // Same steps as for segments; counters 28 and 29 check the last value below the limit and the
  // limit itself.
  auto copy = [](int64_t n) {
    return [n](Logger& log) {
      CopySegmentInstanceTask t;
      t.SegmentInstanceID = "i";
      t.RetryCounter = n;
      return t.scheduleRetry(log, errors::New("boom"));
    };
  };
  // The doubling uses the counter plus one: counter 0 gives 2 minutes, 9 gives 1024, and 10 would
  // give 2048 and is held at 24 hours.
  auto vb = [](int64_t n) {
    return [n](Logger& log) {
      DeleteRetiredVirtualBucketTask t;
      t.BucketID = "b";
      t.RetryCounter = n;
      return t.scheduleRetry(log, errors::New("boom"));
    };
  };
  // Made before the table, since a row captures it by reference and the expected texts contain it.
  const UUID backend = UUID::NewRandom();
  const row rows[] = {
      {seg(0), "delete segment", "Deleting segment s", 60s},
      {seg(1), "delete segment", "Deleting segment s", 120s},
      {seg(29), "delete segment", "Deleting segment s", 30min},
      {seg(400), "delete segment", "Deleting segment s", 30min},
      {copy(0), "copy segment instance", "Copy segment instance i", 60s},
      {copy(28), "copy segment instance", "Copy segment instance i", 29min},
      {copy(29), "copy segment instance", "Copy segment instance i", 30min},
      {[](Logger& log) {
         DeleteSegmentInstanceTask t;
         t.SegmentInstanceID = "i";
         // A counter of 9 shows that the delay does not grow: a delay rising by a minute per retry
         // would be 10 minutes here.
         t.RetryCounter = 9;
         return t.scheduleRetry(log, errors::New("boom"));
       },
       "delete segment instance", "Delete segment instance i", 60s},
      {[](Logger& log) {
         ProcessWriteBackCacheObjectTask t;
         t.ObjectID = "o";
         // A fixed bucket id, because the description names the object together with its bucket
         // and key.
         t.BucketID = *UUID::Parse("8d8465a8-7342-4a38-8c74-ec57d8c8d9cd");
         t.Key = "k";
         t.RetryCounter = 9;
         return t.scheduleRetry(log, errors::New("boom"));
       },
       "uploaded object processing", "Uploaded object processing o (8d8465a8-7342-4a38-8c74-ec57d8c8d9cd/k)", 60s},
      {vb(0), "Deleting retired virtual bucket b", "Delete retired virtual bucket b", 2min},
      {vb(9), "Deleting retired virtual bucket b", "Delete retired virtual bucket b", 1024min},
      {vb(10), "Deleting retired virtual bucket b", "Delete retired virtual bucket b", 24h},
      {[&backend](Logger& log) {
         DeleteRetiredBackendTask t;
         t.BackendID = backend;
         // Counter 1 counts as attempt 2, so the delay is 4 minutes.
         t.RetryCounter = 1;
         return t.scheduleRetry(log, errors::New("boom"));
       },
       "Deleting retired backend " + backend.String(), "Delete retired backend " + backend.String(), 4min},
  };
  for (const row& r : rows) {
    recordingLog log;
    // The clock is not replaced, so the exact time is unknown. It is read before and after the
    // call, and At minus the delay must lie between the two readings.
    const auto before = std::chrono::system_clock::now();
    task::RunResult res = r.retry(log);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(res.Task) << r.description;
    EXPECT_EQ(res.Description, r.description);
    EXPECT_EQ(res.Err.Message(), "boom");
    EXPECT_GE(res.At, before + r.delay) << r.description;
    EXPECT_LE(res.At, after + r.delay) << r.description;
    // Fatal on purpose, since the lines below index the first entry.
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].message, r.message);
    EXPECT_EQ(log.entries[0].fields, (std::vector<LogField>{{"error", "boom"}, {"retry", true}}));
  }
}

// The follow-up has to carry the progress along with the raised counter, or a retried copy would
// lose the parts it has already sent.
TEST(RetryDelayTest, ARetryRaisesTheCounterOfItsFollowUp) {
  recordingLog log;
  CopySegmentInstanceTask t;
  t.RetryCounter = 4;
  t.Progress = copySegmentInstanceProgress{.UpstreamKey = "k"};
  // An empty Error stands for a retry without a failure; the log entry then carries the retry
  // field alone.
  task::RunResult res = t.scheduleRetry(log, {});
  auto* next = dynamic_cast<CopySegmentInstanceTask*>(res.Task.get());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->RetryCounter, 5);
  ASSERT_TRUE(next->Progress);
  EXPECT_EQ(next->Progress->UpstreamKey, "k");
  EXPECT_EQ(log.entries.at(0).fields, (std::vector<LogField>{{"retry", true}})) << "no error field without an error";
}

TEST(RunShapeTest, AFaultBecomesAPanicRetry) {
  recordingLog log;
  ProcessWriteBackCacheObjectTask t;
  const auto before = std::chrono::system_clock::now();
  // The return type is written out because a body that only throws would be deduced as void. The
  // exception's text, prefixed with "panic - ", reaches the second callback as an Error, and that
  // callback's result becomes the result of the run.
  task::RunResult res = recoverFault([]() -> task::RunResult { throw std::runtime_error("index out of range"); },
                                     [&](const Error& err) { return t.scheduleRetry(log, err); });
  EXPECT_EQ(res.Err.Message(), "panic - index out of range");
  ASSERT_TRUE(res.Task);
  // Only the lower bound is checked; the exact delay is covered by the table of retries above.
  EXPECT_GE(res.At, before + 60s);
  EXPECT_EQ(log.entries.at(0).message, "uploaded object processing");

  // A thrown value that is not a std::exception has no text to pass on, so a fixed message takes
  // its place.
  res =
      recoverFault([]() -> task::RunResult { throw 42; }, [&](const Error& err) { return t.scheduleRetry(log, err); });
  EXPECT_EQ(res.Err.Message(), "panic - unknown fault");
}

TEST(RunShapeTest, WithoutTheRegistryTheCheckFails) {
  // The registry pointer is shared by the whole process, so the test clears it itself and does not
  // rely on what ran before.
  objectregistry::DefaultRegistry.store(nullptr);
  auto reg = requireRegistry();
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error(), ErrRegistryNotInitialized);
  EXPECT_EQ(reg.error().Message(), "registry not initialized");
}

}  // namespace
}  // namespace vorerero::bridge::tasks
