// Legal hold, retention, the object-lock configuration and object tagging
// against the scripted fixture server: the documents sent, the replies read,
// and the refusals made before anything is sent.
#include "s3client/object_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "s3client/client.h"
#include "s3client/pkg/tags/tags.h"
#include "s3client/testing/fixture_client.h"
#include "s3client/testing/fixture_server.h"
#include "s3client/utils.h"

namespace s3client {
namespace {

using testing::FixtureReply;
using testing::FixtureRequest;
using testing::FixtureServer;
using vorerero::Context;
namespace io = vorerero::io;

// One background context, built on first use and shared by the tests of this file.
const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// Answers every request with reply.
class lockFixture : public ::testing::Test {
 protected:
  lockFixture()
      : server_([this](const FixtureRequest&) {
          // The handler copies reply_ while it holds the mutex, so answer() cannot change the
          // reply halfway through the copy. The return value is built before the lock is released.
          std::lock_guard lock(mu_);
          return reply_;
        }) {
    // The client is built in the constructor's body because it needs the running server_; the
    // optional lets it start out empty.
    client_.emplace(testing::NewFixtureClient(server_));
  }
  // The reply stays in force for all later requests until the next call, so a test sets it before
  // the call it is meant for.
  void answer(FixtureReply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  // Needs at least one request to have reached the server, since back() on an empty list is
  // undefined. After a call that was refused locally it would still show the request before it.
  FixtureRequest last() const { return server_.Seen().back(); }
  std::string header(const std::string& name) const { return testing::RequestHeader(last(), name); }
  Client& c() { return *client_; }

  std::mutex mu_;  // guards reply_
  FixtureReply reply_;
  // Declared after mu_ and reply_, which its handler uses: members are destroyed in reverse order,
  // so the server goes before them. client_ comes last and so is gone before the server it talks
  // to.
  FixtureServer server_;
  std::optional<Client> client_;
};

TEST_F(lockFixture, LegalHold) {
  // Two different refusals: no status at all, and a status in the wrong case, as the test for "ON"
  // and "OFF" is exact.
  EXPECT_EQ(c().PutObjectLegalHold(bg(), "bkt", "obj", {}).Message(), "Status not set");
  EXPECT_EQ(c().PutObjectLegalHold(bg(), "bkt", "obj", {.Status = "on"}).Message(), "invalid legal hold status `on`");
  // The count of 0 proves that both errors above came from the client itself, not from the
  // server's reply.
  EXPECT_EQ(server_.Requests(), 0);

  answer({.Status = 204});
  ASSERT_FALSE(c().PutObjectLegalHold(bg(), "bkt", "obj", {.VersionID = "v1", .Status = "ON"}));
  EXPECT_EQ(last().Method, "PUT");
  EXPECT_EQ(last().Target, "/bkt/obj?legal-hold=&versionId=v1");
  EXPECT_EQ(last().Body, "<LegalHold><Status>ON</Status></LegalHold>");
  // Both digests are recomputed from the body the server received, so they hold only if the
  // headers describe the bytes really sent.
  EXPECT_EQ(header("content-md5"), sumMD5Base64(last().Body));
  EXPECT_EQ(header("x-amz-content-sha256"), sum256Hex(last().Body));

  // The reply carries the S3 namespace while the document sent above has none; the reader has to
  // accept the root either way.
  answer({.Body = "<LegalHold xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>OFF</Status></LegalHold>"});
  auto status = c().GetObjectLegalHold(bg(), "bkt", "obj", {});
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, "OFF");
  // With an empty VersionID the versionId parameter is left out altogether, not sent with an empty
  // value.
  EXPECT_EQ(last().Target, "/bkt/obj?legal-hold=");

  // A 200 reply whose root is another document is the reader's error.
  answer({.Body = "<Error><Code>Nope</Code></Error>"});
  EXPECT_FALSE(c().GetObjectLegalHold(bg(), "bkt", "obj", {}));
}

TEST_F(lockFixture, LockConfigurationDocuments) {
  struct lockCase {
    const char* what;
    std::optional<RetentionMode> mode;
    std::optional<uint64_t> validity;
    std::optional<ValidityUnit> unit;
    // Holds one of two things, told apart by its first character: text starting with '<' is the
    // document expected on the wire, other text is the error message. It must not be empty,
    // because the loop calls front() on it.
    std::string bodyOrError;
  };
  // The unit picks the element that carries the number: 30 with DAYS gives Days 30, 2 with YEARS
  // gives Years 2. With all three values absent the document is valid and has no Rule, while a
  // partly filled triple is an error.
  const lockCase cases[] = {
      {"days", "GOVERNANCE", 30, "DAYS",
       "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule><DefaultRetention><Mode>"
       "GOVERNANCE</Mode><Days>30</Days></DefaultRetention></Rule></ObjectLockConfiguration>"},
      {"years", "COMPLIANCE", 2, "YEARS",
       "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule><DefaultRetention><Mode>"
       "COMPLIANCE</Mode><Years>2</Years></DefaultRetention></Rule></ObjectLockConfiguration>"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt,
       "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled></ObjectLockConfiguration>"},
      {"no unit", "GOVERNANCE", 30, std::nullopt, "all of retention mode, validity and validity unit must be passed"},
      {"lower-case mode", "governance", 30, "DAYS", "invalid retention mode `governance`"},
      {"bad unit", "GOVERNANCE", 30, "WEEKS", "invalid validity unit `WEEKS`"},
  };
  answer({});
  for (const auto& tc : cases) {
    // Counted anew for each row, so that a refused row can be shown to send nothing whatever the
    // rows before it sent.
    const int before = server_.Requests();
    Error err = c().SetBucketObjectLockConfig(bg(), "bkt", tc.mode, tc.validity, tc.unit);
    if (tc.bodyOrError.front() == '<') {
      ASSERT_FALSE(err) << tc.what << ": " << err.Message();
      EXPECT_EQ(last().Target, "/bkt/?object-lock=") << tc.what;
      EXPECT_EQ(last().Body, tc.bodyOrError) << tc.what;
    } else {
      EXPECT_EQ(err.Message(), tc.bodyOrError) << tc.what;
      EXPECT_EQ(server_.Requests(), before) << tc.what;
    }
  }
}

TEST_F(lockFixture, LockConfigurationReplies) {
  struct replyCase {
    const char* what;
    std::string body;
    ObjectLockConfig want;
  };
  // The rows leave out one part at a time. A reply without ObjectLockEnabled reads as an empty
  // string, not as an error, and a Days of 0 counts as days unless a Years stands beside it.
  const replyCase cases[] = {
      {"no rule",
       "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled></ObjectLockConfiguration>",
       {.ObjectLockEnabled = "Enabled"}},
      {"days",
       "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule><DefaultRetention><Mode>"
       "GOVERNANCE</Mode><Days>3</Days></DefaultRetention></Rule></ObjectLockConfiguration>",
       {"Enabled", "GOVERNANCE", 3, "DAYS"}},
      {"years",
       "<ObjectLockConfiguration><Rule><DefaultRetention><Mode>COMPLIANCE</Mode><Years>1</Years>"
       "</DefaultRetention></Rule></ObjectLockConfiguration>",
       {"", "COMPLIANCE", 1, "YEARS"}},
      {"both counts, the unused one 0",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ObjectLockConfiguration xmlns=\"http://s3.amazonaws.com/doc/"
       "2006-03-01/\"><ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule><DefaultRetention><Mode>COMPLIANCE</Mode>"
       "<Days>0</Days><Years>1</Years></DefaultRetention></Rule></ObjectLockConfiguration>",
       {"Enabled", "COMPLIANCE", 1, "YEARS"}},
      {"a zero Days alone is still days",
       "<ObjectLockConfiguration><Rule><DefaultRetention><Mode>GOVERNANCE</Mode><Days>0</Days>"
       "</DefaultRetention></Rule></ObjectLockConfiguration>",
       {"", "GOVERNANCE", 0, "DAYS"}},
      {"a rule with neither count has no unit",
       "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule><DefaultRetention><Mode>"
       "GOVERNANCE</Mode></DefaultRetention></Rule></ObjectLockConfiguration>",
       {"Enabled", "GOVERNANCE", std::nullopt, std::nullopt}},
  };
  for (const auto& tc : cases) {
    answer({.Body = tc.body});
    auto got = c().GetObjectLockConfig(bg(), "bkt");
    ASSERT_TRUE(got) << tc.what << ": " << got.error().Message();
    EXPECT_EQ(got->ObjectLockEnabled, tc.want.ObjectLockEnabled) << tc.what;
    EXPECT_EQ(got->Mode, tc.want.Mode) << tc.what;
    // Both sides are optionals, so this tells a validity of 0 from no validity: the lone zero Days
    // must give 0, the rule without counts must give nothing.
    EXPECT_EQ(got->Validity, tc.want.Validity) << tc.what;
    EXPECT_EQ(got->Unit, tc.want.Unit) << tc.what;
  }
  EXPECT_EQ(last().Method, "GET");
  EXPECT_EQ(header("x-amz-content-sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// TZ set for the scope: the dates sent must stay in UTC whatever it says.
class scopedTZ {
 public:
  explicit scopedTZ(const char* tz) {
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv changes the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the earlier state, including the case where TZ was not set at all, then calls tzset
  // so the C library picks the zone up again.
  ~scopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Not copyable: a second object would restore the zone a second time, possibly in the middle of
  // another scope.
  scopedTZ(const scopedTZ&) = delete;
  scopedTZ& operator=(const scopedTZ&) = delete;

 private:
  // No value means TZ was unset, which is different from set to an empty string.
  std::optional<std::string> old_;
};

TEST_F(lockFixture, DatesAreWrittenInUTCInAnyLocalZone) {
  // POSIX zone strings count westward, so "-05:30" is a zone 5 hours 30 minutes ahead of UTC. A
  // writer that used local time would give 05:30 instead of 00:00 for the date below.
  const scopedTZ tz("XYZ-05:30");
  // The seconds are midnight UTC on 1 January 2030. The extra 250 ms appear as ".25" in the
  // document, since trailing zeros are dropped.
  const Time date = Time{} + std::chrono::seconds(1893456000) + std::chrono::milliseconds(250);
  answer({.Status = 204});
  ASSERT_FALSE(c().PutObjectRetention(bg(), "bkt", "obj", {.Mode = "COMPLIANCE", .RetainUntilDate = date}));
  EXPECT_EQ(last().Body,
            "<Retention><Mode>COMPLIANCE</Mode><RetainUntilDate>2030-01-01T00:00:00.25Z</RetainUntilDate></Retention>");

  answer({.Headers = {{"ETag", "\"e\""}}});
  io::StringReader body("x");
  ASSERT_TRUE(c().PutObject(bg(), "bkt", "obj", body, 1, {.Mode = "GOVERNANCE", .RetainUntilDate = date}));
  // The upload sends the same date as a header in whole seconds, so the 250 ms kept in the
  // retention document are cut here.
  EXPECT_EQ(header("x-amz-object-lock-retain-until-date"), "2030-01-01T00:00:00Z");
}

TEST_F(lockFixture, Retention) {
  answer({.Status = 204});
  // Neither mode nor date is set, and this is no error: an empty Retention element is sent. The
  // bypass flag travels as a header and leaves no trace in the document.
  ASSERT_FALSE(c().PutObjectRetention(bg(), "bkt", "obj", {.GovernanceBypass = true, .VersionID = "v2"}));
  EXPECT_EQ(last().Target, "/bkt/obj?retention=&versionId=v2");
  EXPECT_EQ(last().Body, "<Retention/>");
  EXPECT_EQ(header("x-amz-bypass-governance-retention"), "true");

  const Time date = Time{} + std::chrono::seconds(1893456000) + std::chrono::milliseconds(250);
  ASSERT_FALSE(c().PutObjectRetention(bg(), "bkt", "obj", {.Mode = "COMPLIANCE", .RetainUntilDate = date}));
  EXPECT_EQ(last().Body,
            "<Retention><Mode>COMPLIANCE</Mode><RetainUntilDate>2030-01-01T00:00:00.25Z</RetainUntilDate></Retention>");
  EXPECT_EQ(header("x-amz-bypass-governance-retention"), "<none>");
  EXPECT_EQ(c().PutObjectRetention(bg(), "bkt", "obj", {.Mode = "governance"}).Message(),
            "invalid retention mode `governance`");
}

TEST_F(lockFixture, RetentionReplies) {
  const Time until = Time{} + std::chrono::seconds(1893456000);
  struct replyCase {
    const char* what;
    std::string body;
    RetentionMode mode;
    std::optional<Time> date;
    bool ok = true;  // false: the reply is refused
  };
  const std::string ns = "<Retention xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // The offset row names the same instant as until: 05:30 at +05:30 is 00:00 UTC. The nanosecond
  // row compiles only because Time can hold single nanoseconds without loss. Rows that do not set
  // ok expect the reply to be read.
  const replyCase cases[] = {
      {"no date", "<Retention><Mode>GOVERNANCE</Mode></Retention>", "GOVERNANCE", std::nullopt},
      {"declaration and namespace",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + ns +
           "<Mode>COMPLIANCE</Mode><RetainUntilDate>2030-01-01T00:00:00Z</RetainUntilDate></Retention>",
       "COMPLIANCE", until},
      {"milliseconds",
       ns + "<Mode>GOVERNANCE</Mode><RetainUntilDate>2030-01-01T00:00:00.250Z</RetainUntilDate></Retention>",
       "GOVERNANCE", until + std::chrono::milliseconds(250)},
      {"nanoseconds", "<Retention><RetainUntilDate>2030-01-01T00:00:00.000000001Z</RetainUntilDate></Retention>", "",
       until + std::chrono::nanoseconds(1)},
      {"a zone offset", "<Retention><RetainUntilDate>2030-01-01T05:30:00+05:30</RetainUntilDate></Retention>", "",
       until},
      {"a mode outside the two is kept as read", "<Retention><Mode>governance</Mode></Retention>", "governance",
       std::nullopt},
      {"an empty document", "<Retention/>", "", std::nullopt},
      {"a date that is no time", "<Retention><RetainUntilDate>soon</RetainUntilDate></Retention>", "", std::nullopt,
       false},
      {"another root", "<Error><Code>NoSuchObjectLockConfiguration</Code></Error>", "", std::nullopt, false},
      {"no document at all (an object's own bytes)", "locked data", "", std::nullopt, false},
  };
  for (const auto& tc : cases) {
    answer({.Body = tc.body});
    auto got = c().GetObjectRetention(bg(), "bkt", "obj", "v9");
    // Checked before the branch on ok, because the request goes out in the refused cases too; only
    // the reading of the reply fails.
    EXPECT_EQ(last().Target, "/bkt/obj?retention=&versionId=v9") << tc.what;
    if (!tc.ok) {
      EXPECT_FALSE(got) << tc.what;
      // A refused reply has no value, so the checks below must not look into got.
      continue;
    }
    ASSERT_TRUE(got) << tc.what << ": " << got.error().Message();
    EXPECT_EQ(got->Mode, tc.mode) << tc.what;
    // A reply without a date must give no value, not a default Time; comparing the optionals keeps
    // the two apart.
    EXPECT_EQ(got->RetainUntilDate, tc.date) << tc.what;
  }
}

TEST_F(lockFixture, ObjectTagging) {
  const tags::Tags t = *tags::Tags::MapToObjectTags({{"k", "v"}});
  // An empty object name would address the bucket's own tags.
  EXPECT_TRUE(c().PutObjectTagging(bg(), "bkt", "", t, {}));
  // The getter returns a Result, which is false on failure, while the Errors above and below are
  // true on failure. All three lines expect a refusal.
  EXPECT_FALSE(c().GetObjectTagging(bg(), "bkt", "", {}));
  EXPECT_TRUE(c().RemoveObjectTagging(bg(), "bkt", "", {}));
  EXPECT_EQ(server_.Requests(), 0);

  answer({});
  ASSERT_FALSE(c().PutObjectTagging(bg(), "bkt", "obj", t, {.VersionID = "v3"}));
  EXPECT_EQ(last().Target, "/bkt/obj?tagging=&versionId=v3");
  EXPECT_EQ(header("content-md5"), sumMD5Base64(last().Body));
  // Unlike the legal hold document, the tag document goes out with an unsigned payload, so the
  // Content-MD5 checked above is what covers its bytes.
  EXPECT_EQ(header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");

  std::string eleven = "<Tagging><TagSet>";
  // Keys k0 to k10 make eleven tags, one more than the ten S3 allows on an object, and the reader
  // refuses the whole set.
  for (int i = 0; i < 11; ++i) eleven += "<Tag><Key>k" + std::to_string(i) + "</Key><Value>v</Value></Tag>";
  answer({.Body = eleven + "</TagSet></Tagging>"});
  EXPECT_FALSE(c().GetObjectTagging(bg(), "bkt", "obj", {}));
  // The same shape with a single tag is accepted, which shows that the count caused the refusal
  // above.
  answer({.Body = "<Tagging><TagSet><Tag><Key>a</Key><Value>b</Value></Tag></TagSet></Tagging>"});
  auto got = c().GetObjectTagging(bg(), "bkt", "obj", {});
  ASSERT_TRUE(got) << got.error().Message();
  // The outer parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the map type.
  EXPECT_EQ(got->ToMap(), (std::map<std::string, std::string>{{"a", "b"}}));

  answer({.Status = 204});
  EXPECT_FALSE(c().RemoveObjectTagging(bg(), "bkt", "obj", {}));
  EXPECT_EQ(last().Method, "DELETE");
  // A 200 is a success for many calls but an error for this one, which accepts 204 alone.
  answer({.Status = 200});
  EXPECT_TRUE(c().RemoveObjectTagging(bg(), "bkt", "obj", {}));
}

}  // namespace
}  // namespace s3client
