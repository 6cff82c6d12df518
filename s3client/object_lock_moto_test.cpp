// Object lock, legal hold, retention, object tagging and the library's
// uploads against moto_server.
#include <gtest/gtest.h>

#include <chrono>

#include "s3client/client.h"
#include "s3client/object_lock.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/tags/tags.h"
#include "s3client/testing/moto_suite.h"

namespace s3client {
namespace {

using vorerero::Error;
namespace io = vorerero::io;

// The tests in this suite each name a bucket of their own, so none depends on the objects or lock
// settings left by another.
class ObjectLockMotoTest : public testing::MotoClientSuite {
 protected:
  // A lock-enabled bucket (versioned) holding one object; its version id.
  std::string lockedObject(const std::string& bucket) {
    // EXPECT rather than ASSERT in this helper: gtest's ASSERT macros return void, which a
    // function returning a string cannot do. An Error tests true when it holds a failure, so
    // success is EXPECT_FALSE here and EXPECT_TRUE for a Result.
    EXPECT_FALSE(c().MakeBucket(bg(), bucket, {.ObjectLocking = true}));
    io::StringReader body("locked data");
    // The size passed must match the body: "locked data" is 11 bytes.
    auto info = c().PutObject(bg(), bucket, "obj", body, 11, {});
    EXPECT_TRUE(info) << info.error().Message();
    // A failed upload gives an empty id, which LegalHoldOnAndOff stops on before it uses the id in
    // a request.
    return info ? info->VersionID : "";
  }
};

TEST_F(ObjectLockMotoTest, LockConfigurationOfALockEnabledBucket) {
  // Empty: moto_server refuses a new configuration on a bucket with objects.
  ASSERT_FALSE(c().MakeBucket(bg(), "lock-config", {.ObjectLocking = true}));
  const Error set = c().SetBucketObjectLockConfig(bg(), "lock-config", "GOVERNANCE", 3, "DAYS");
  ASSERT_FALSE(set) << set.Message();
  auto config = c().GetObjectLockConfig(bg(), "lock-config");
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->ObjectLockEnabled, "Enabled");
  // Comparing an optional with a plain value also checks presence, since an empty optional equals
  // no value.
  EXPECT_EQ(config->Mode, "GOVERNANCE");
  EXPECT_EQ(config->Validity, 3u);
  EXPECT_EQ(config->Unit, "DAYS");

  // The second round goes through the other pair of names, SetObjectLockConfig and
  // GetBucketObjectLockConfig. Mode and unit both differ from the first round, so a configuration
  // that was not replaced would fail the checks below.
  ASSERT_FALSE(c().SetObjectLockConfig(bg(), "lock-config", "COMPLIANCE", 1, "YEARS"));
  auto again = c().GetBucketObjectLockConfig(bg(), "lock-config");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Mode, "COMPLIANCE");
  EXPECT_EQ(again->Unit, "YEARS");
  // Mode and validity without a unit is refused as an incomplete triple.
  EXPECT_EQ(c().SetBucketObjectLockConfig(bg(), "lock-config", "GOVERNANCE", 3, std::nullopt).Message(),
            "all of retention mode, validity and validity unit must be passed");
}

TEST_F(ObjectLockMotoTest, LegalHoldOnAndOff) {
  const std::string version = lockedObject("legal-hold");
  ASSERT_FALSE(version.empty());
  ASSERT_FALSE(c().PutObjectLegalHold(bg(), "legal-hold", "obj", {.VersionID = version, .Status = "ON"}));
  auto on = c().GetObjectLegalHold(bg(), "legal-hold", "obj", {.VersionID = version});
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(*on, "ON");
  // No version id this time, so the request addresses the current version. The bucket holds a
  // single upload, so that is the same version that was put on hold above.
  ASSERT_FALSE(c().PutObjectLegalHold(bg(), "legal-hold", "obj", {.Status = "OFF"}));
  auto off = c().GetObjectLegalHold(bg(), "legal-hold", "obj", {});
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(*off, "OFF");
}

// moto_server has no GET ?retention (it answers with the object's bytes,
// which the reader refuses: see the reply table of object_lock_test), so
// the retention stored is read back from the object's lock headers.
TEST_F(ObjectLockMotoTest, RetentionWithAndWithoutGovernanceBypass) {
  const std::string version = lockedObject("retention");
  // Reads mode and date back as a pair, so that one comparison covers both. A failed stat or an
  // unreadable date records a test failure and yields a default Time.
  auto lockOf = [&](const std::string& what) -> std::pair<std::string, Time> {
    GetObjectOptions opts;
    opts.VersionID = version;
    auto st = c().StatObject(bg(), "retention", "obj", opts);
    EXPECT_TRUE(st) << what << ": " << st.error().Message();
    if (!st) return {"", Time{}};
    auto until = parseISO8601(http::HeaderGet(st->Metadata, "X-Amz-Object-Lock-Retain-Until-Date"));
    EXPECT_TRUE(until) << what << ": " << until.error().Message();
    return {http::HeaderGet(st->Metadata, "X-Amz-Object-Lock-Mode"), until ? *until : Time{}};
  };
  // Cutting now to whole seconds and adding 250 ms leaves no digits below a millisecond, so the
  // date can compare equal after its trip through text, while the fraction still shows that it is
  // not dropped.
  const Time until = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
                     std::chrono::hours(24 * 30) + std::chrono::milliseconds(250);
  ASSERT_FALSE(c().PutObjectRetention(bg(), "retention", "obj",
                                      {.Mode = "GOVERNANCE", .RetainUntilDate = until, .VersionID = version}));
  EXPECT_EQ(lockOf("set"), std::make_pair(std::string("GOVERNANCE"), until));

  // One day earlier than the stored date, but still about 29 days ahead. Shortening a GOVERNANCE
  // retention is what needs the bypass flag.
  const Time sooner = until - std::chrono::hours(24);
  ASSERT_FALSE(c().PutObjectRetention(
      bg(), "retention", "obj",
      {.GovernanceBypass = true, .Mode = "GOVERNANCE", .RetainUntilDate = sooner, .VersionID = version}));
  EXPECT_EQ(lockOf("shortened"), std::make_pair(std::string("GOVERNANCE"), sooner));
}

TEST_F(ObjectLockMotoTest, ObjectTagging) {
  ASSERT_FALSE(c().MakeBucket(bg(), "object-tags", {}));
  io::StringReader body("tagged");
  ASSERT_TRUE(c().PutObject(bg(), "object-tags", "obj", body, 6, {}));
  auto t = tags::Tags::MapToObjectTags({{"project", "x"}, {"stage", "test"}});
  ASSERT_TRUE(t);
  ASSERT_FALSE(c().PutObjectTagging(bg(), "object-tags", "obj", *t, {}));
  auto got = c().GetObjectTagging(bg(), "object-tags", "obj", {});
  ASSERT_TRUE(got) << got.error().Message();
  // Compared as maps, so the order in which the server lists the tags does not matter.
  EXPECT_EQ(got->ToMap(), t->ToMap());
  ASSERT_FALSE(c().RemoveObjectTagging(bg(), "object-tags", "obj", {}));
  // Reading after the removal must succeed with an empty set; a missing tag set is not an error
  // here.
  auto removed = c().GetObjectTagging(bg(), "object-tags", "obj", {});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->Count(), 0u);
}

}  // namespace
}  // namespace s3client
