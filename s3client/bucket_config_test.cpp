// The bucket configuration and notification calls against the scripted
// fixture server: the exact request of each call, the statuses each takes
// as done, the name checks before anything is sent, and the not-found
// answers that read as empty results.
#include <gtest/gtest.h>

#include <functional>

#include "s3client/bucket_versioning.h"
#include "s3client/client.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/lifecycle/lifecycle.h"
#include "s3client/pkg/notification/notification.h"
#include "s3client/pkg/replication/replication.h"
#include "s3client/pkg/sse/sse.h"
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

// Checks the requests and result handling of the bucket calls on a local server whose answers each
// test controls. One table pairs calls with the request expected from them; it is walked once with
// a valid name, to compare what the server recorded, and once with bad names, to show that nothing
// was sent. The two remaining tests change a captured status or reply between calls and look at
// how the client judges it. All of them share one static background context.
const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

Client newClient(const FixtureServer& server) { return testing::NewFixtureClient(server); }

std::string header(const FixtureRequest& r, const std::string& name) { return testing::RequestHeader(r, name); }

// One rule is enough to make the configuration non-empty, so that setting it sends a PUT; without
// rules the same call would send a DELETE.
lifecycle::Configuration oneLifecycleRule() {
  lifecycle::Configuration c;
  c.Rules.push_back({.Expiration = {.Days = 3}, .ID = "r", .Status = "Enabled"});
  return c;
}

replication::Config oneReplicationRule() {
  replication::Config c;
  // AddRule returns an Error, so false means that the rule was accepted. EXPECT is used because
  // this function returns a value, which rules out ASSERT.
  EXPECT_FALSE(c.AddRule(
      {.ID = "r", .RuleStatus = "enable", .Priority = "1", .RoleArn = "arn:aws:iam::1:role/r", .DestBucket = "dst"}));
  return c;
}

// A call with the request it must send.
struct callCase {
  // Shown in failure messages, to tell which row of the table broke.
  std::string name;
  // Reduces each call to its Error. The reads hand over only error(), so the table is meant for
  // answers or names that make the call fail.
  std::function<Error(Client&, const std::string& bucket)> call;
  std::string method;
  // Query text after the question mark, including the equals sign of a key without a value:
  // encryption= gives the target /bkt/?encryption=.
  std::string query;
  std::string body;  // "*": any non-empty body
  // Whether the request must carry a Content-MD5 header; when false, the header must be absent.
  bool md5;
  std::string sha;  // "body", "empty" or "unsigned"
};

std::vector<callCase> everyCall() {
  // These are static so that the lambdas can use them without a capture and still find them alive
  // after this function has returned.
  static const lifecycle::Configuration lc = oneLifecycleRule();
  static const replication::Config rc = oneReplicationRule();
  static const sse::Configuration noRules;
  static const tags::Tags bucketTags = *tags::Tags::MapToBucketTags({{"k", "v"}});
  // This one is a plain local, so its lambda captures a copy; a reference would dangle once the
  // table is returned.
  const lifecycle::Configuration emptyLifecycle;
  // The payload hash is not uniform, and each row pins its own. Deletes carry the hash of an empty
  // body, and so do the policy and notification reads, while the other reads are UNSIGNED-PAYLOAD.
  // Versioning and notification writes hash their body; the other writes are unsigned. The policy
  // PUT is the one write without Content-MD5, and its text goes out as given, even when it is not
  // JSON.
  return {
      {"SetBucketEncryption without rules",
       [](Client& c, const std::string& b) { return c.SetBucketEncryption(bg(), b, &noRules); }, "PUT",
       "encryption=", "<ServerSideEncryptionConfiguration/>", true, "unsigned"},
      {"RemoveBucketEncryption", [](Client& c, const std::string& b) { return c.RemoveBucketEncryption(bg(), b); },
       "DELETE", "encryption=", "", false, "empty"},
      {"GetBucketEncryption", [](Client& c, const std::string& b) { return c.GetBucketEncryption(bg(), b).error(); },
       "GET", "encryption=", "", false, "unsigned"},
      {"SetBucketLifecycle", [](Client& c, const std::string& b) { return c.SetBucketLifecycle(bg(), b, &lc); }, "PUT",
       "lifecycle=", lc.MarshalXML(), true, "unsigned"},
      {"SetBucketLifecycle absent",
       [](Client& c, const std::string& b) { return c.SetBucketLifecycle(bg(), b, nullptr); }, "DELETE",
       "lifecycle=", "", false, "empty"},
      {"SetBucketLifecycle without rules",
       [emptyLifecycle](Client& c, const std::string& b) { return c.SetBucketLifecycle(bg(), b, &emptyLifecycle); },
       "DELETE", "lifecycle=", "", false, "empty"},
      {"GetBucketLifecycle", [](Client& c, const std::string& b) { return c.GetBucketLifecycle(bg(), b).error(); },
       "GET", "lifecycle=", "", false, "unsigned"},
      {"SetBucketPolicy", [](Client& c, const std::string& b) { return c.SetBucketPolicy(bg(), b, "not json"); }, "PUT",
       "policy=", "not json", false, "unsigned"},
      {"SetBucketPolicy empty", [](Client& c, const std::string& b) { return c.SetBucketPolicy(bg(), b, ""); },
       "DELETE", "policy=", "", false, "empty"},
      {"GetBucketPolicy", [](Client& c, const std::string& b) { return c.GetBucketPolicy(bg(), b).error(); }, "GET",
       "policy=", "", false, "empty"},
      {"SetBucketReplication", [](Client& c, const std::string& b) { return c.SetBucketReplication(bg(), b, rc); },
       "PUT", "replication=", rc.MarshalXML(), true, "unsigned"},
      {"SetBucketReplication with a role and no rules",
       [](Client& c, const std::string& b) {
         // A role alone does not count as a configuration: without rules the call turns into a
         // removal.
         return c.SetBucketReplication(bg(), b, {.Role = "arn:aws:iam::1:role/r"});
       },
       "DELETE", "replication=", "", false, "empty"},
      {"RemoveBucketReplication", [](Client& c, const std::string& b) { return c.RemoveBucketReplication(bg(), b); },
       "DELETE", "replication=", "", false, "empty"},
      {"GetBucketReplication", [](Client& c, const std::string& b) { return c.GetBucketReplication(bg(), b).error(); },
       "GET", "replication=", "", false, "unsigned"},
      {"GetBucketTagging", [](Client& c, const std::string& b) { return c.GetBucketTagging(bg(), b).error(); }, "GET",
       "tagging=", "", false, "unsigned"},
      {"SetBucketTagging", [](Client& c, const std::string& b) { return c.SetBucketTagging(bg(), b, &bucketTags); },
       "PUT", "tagging=", "<Tagging><TagSet><Tag><Key>k</Key><Value>v</Value></Tag></TagSet></Tagging>", true,
       "unsigned"},
      {"RemoveBucketTagging", [](Client& c, const std::string& b) { return c.RemoveBucketTagging(bg(), b); }, "DELETE",
       "tagging=", "", false, "empty"},
      {"EnableVersioning", [](Client& c, const std::string& b) { return c.EnableVersioning(bg(), b); }, "PUT",
       "versioning=", "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>", true, "body"},
      {"SuspendVersioning", [](Client& c, const std::string& b) { return c.SuspendVersioning(bg(), b); }, "PUT",
       "versioning=", "<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>", true, "body"},
      {"GetBucketVersioning", [](Client& c, const std::string& b) { return c.GetBucketVersioning(bg(), b).error(); },
       "GET", "versioning=", "", false, "unsigned"},
      {"RemoveAllBucketNotification",
       [](Client& c, const std::string& b) { return c.RemoveAllBucketNotification(bg(), b); }, "PUT",
       "notification=", "<NotificationConfiguration/>", true, "body"},
      {"GetBucketNotification",
       [](Client& c, const std::string& b) { return c.GetBucketNotification(bg(), b).error(); }, "GET",
       "notification=", "", false, "empty"},
  };
}

TEST(BucketConfigTest, EachCallSendsItsExactRequest) {
  // Answering 500 makes every call fail, the reads included, so error() has something to return
  // for each row.
  FixtureServer server([](const FixtureRequest&) { return FixtureReply{.Status = 500}; });
  Client c = newClient(server);
  for (const callCase& k : everyCall()) {
    // The server's record grows across the whole table, so the count is taken relative to the
    // start of this row.
    const size_t before = server.Seen().size();
    EXPECT_TRUE(k.call(c, "bkt")) << k.name << ": a 500 is a failure";
    auto seen = server.Seen();
    // Exactly one new request is allowed, so a retry or an extra location lookup would fail here.
    // ASSERT stops the test, because back() would otherwise show the request of an earlier row.
    ASSERT_EQ(seen.size(), before + 1) << k.name;
    const FixtureRequest& r = seen.back();
    EXPECT_EQ(r.Method, k.method) << k.name;
    EXPECT_EQ(r.Target, "/bkt/?" + k.query) << k.name;
    EXPECT_EQ(r.Body, k.body) << k.name;
    EXPECT_EQ(header(r, "content-md5"), k.md5 ? sumMD5Base64(k.body) : "<none>") << k.name;
    // Turns the row's keyword into the header value: a digest of the expected body, the digest of
    // an empty body, or the literal UNSIGNED-PAYLOAD.
    const std::string sha = k.sha == "body"    ? sum256Hex(k.body)
                            : k.sha == "empty" ? emptySHA256Hex()
                                               : "UNSIGNED-PAYLOAD";
    EXPECT_EQ(header(r, "x-amz-content-sha256"), sha) << k.name;
  }
}

TEST(BucketConfigTest, NamesAreCheckedBeforeAnythingIsSent) {
  FixtureServer server([](const FixtureRequest&) { return FixtureReply{}; });
  Client c = newClient(server);
  // Three ways to break the S3 naming rules: empty, shorter than three characters, and two periods
  // in a row.
  for (const std::string bad : {"", "ab", "a..b"}) {
    for (const callCase& k : everyCall()) {
      Error err = k.call(c, bad);
      EXPECT_TRUE(err.Message().starts_with("Bucket name")) << k.name << " " << bad << ": " << err.Message();
    }
    // The name check comes before the missing configuration.
    EXPECT_TRUE(c.SetBucketEncryption(bg(), bad, nullptr).Message().starts_with("Bucket name")) << bad;
    EXPECT_TRUE(c.SetBucketTagging(bg(), bad, nullptr).Message().starts_with("Bucket name")) << bad;
  }
  // The counter spans all bad names and all calls, so a single request sent too early fails the
  // test.
  EXPECT_EQ(server.Requests(), 0);

  // Absent inputs are refused without a request.
  ErrorResponse e = ToErrorResponse(c.SetBucketEncryption(bg(), "bkt", nullptr));
  EXPECT_EQ(e.StatusCode, 400);
  EXPECT_EQ(e.Code, "InvalidArgument");
  EXPECT_EQ(e.Message, "configuration cannot be empty");
  // No server has answered, so there is no request ID to copy; the client fills in this fixed
  // text.
  EXPECT_EQ(e.RequestID, "dezod");
  Error nilTags = c.SetBucketTagging(bg(), "bkt", nullptr);
  EXPECT_EQ(nilTags.Message(), "nil tags passed");
  // Missing tags give a plain error, not an ErrorResponse as a missing encryption configuration
  // does, so the conversion finds nothing.
  EXPECT_EQ(AsErrorResponse(nilTags), nullptr);
  EXPECT_EQ(server.Requests(), 0);
}

TEST(BucketConfigTest, OnlyTheAcceptedStatusesAreDone) {
  int status = 200;
  // The handler holds status by reference, so assigning it sets the next answer. Each call returns
  // before the value changes again.
  FixtureServer server([&](const FixtureRequest&) { return FixtureReply{.Status = status}; });
  Client c = newClient(server);
  const lifecycle::Configuration lc = oneLifecycleRule();
  const replication::Config rc = oneReplicationRule();
  const sse::Configuration enc;
  // An empty tag set is still a non-null argument, so it passes the nil check and is sent.
  const tags::Tags t = tags::Tags::NewBucketTags();
  struct Case {
    std::string name;
    std::function<Error()> call;
    std::vector<int> done;  // of 200, 204, 403
  };
  // The accepted statuses differ by call. Removals and the tagging write take 200 or 204, the
  // policy write takes 204 alone, and the remaining writes take 200 alone.
  const Case cases[] = {
      {"SetBucketEncryption", [&] { return c.SetBucketEncryption(bg(), "bkt", &enc); }, {200}},
      {"RemoveBucketEncryption", [&] { return c.RemoveBucketEncryption(bg(), "bkt"); }, {200, 204}},
      {"putBucketLifecycle", [&] { return c.SetBucketLifecycle(bg(), "bkt", &lc); }, {200}},
      {"removeBucketLifecycle", [&] { return c.SetBucketLifecycle(bg(), "bkt", nullptr); }, {200, 204}},
      {"putBucketPolicy", [&] { return c.SetBucketPolicy(bg(), "bkt", "{}"); }, {204}},
      {"removeBucketPolicy", [&] { return c.SetBucketPolicy(bg(), "bkt", ""); }, {200, 204}},
      {"putBucketReplication", [&] { return c.SetBucketReplication(bg(), "bkt", rc); }, {200}},
      {"RemoveBucketReplication", [&] { return c.RemoveBucketReplication(bg(), "bkt"); }, {200, 204}},
      {"SetBucketTagging", [&] { return c.SetBucketTagging(bg(), "bkt", &t); }, {200, 204}},
      {"RemoveBucketTagging", [&] { return c.RemoveBucketTagging(bg(), "bkt"); }, {200, 204}},
      {"SetBucketVersioning", [&] { return c.EnableVersioning(bg(), "bkt"); }, {200}},
      {"SetBucketNotification", [&] { return c.RemoveAllBucketNotification(bg(), "bkt"); }, {200}},
  };
  for (const Case& k : cases) {
    for (int s : {200, 204, 403}) {
      status = s;
      Error err = k.call();
      const bool done = std::find(k.done.begin(), k.done.end(), s) != k.done.end();
      // Being in the 2xx range is not enough: a 204 to SetBucketEncryption must come back as an
      // error, and so must a 200 to the policy write.
      EXPECT_EQ(!err, done) << k.name << " " << s << ": " << err.Message();
      // The reply sets no body, so the AccessDenied code has to come from the status itself.
      if (s == 403) {
        EXPECT_EQ(ToErrorResponse(err).Code, "AccessDenied") << k.name;
      }
    }
  }
}

TEST(BucketConfigTest, NotFoundAnswersAndDecoding) {
  FixtureReply reply;
  // The handler returns whatever reply holds at that moment, so each block below assigns it before
  // making its call.
  FixtureServer server([&](const FixtureRequest&) { return reply; });
  Client c = newClient(server);
  auto errorReply = [](int status, const std::string& code) {
    return FixtureReply{.Status = status, .Body = "<Error><Code>" + code + "</Code><Message>m</Message></Error>"};
  };

  // Only this code turns a failed policy read into an empty string; replication does the same with
  // its own code below.
  reply = errorReply(404, "NoSuchBucketPolicy");
  auto policy = c.GetBucketPolicy(bg(), "bkt");
  ASSERT_TRUE(policy) << policy.error().Message();
  EXPECT_EQ(*policy, "");
  reply = errorReply(404, "ReplicationConfigurationNotFoundError");
  auto repl = c.GetBucketReplication(bg(), "bkt");
  ASSERT_TRUE(repl) << repl.error().Message();
  EXPECT_TRUE(repl->Empty());
  // For tags and lifecycle the not-found answer stays an error, so callers have to look at the
  // code to recognise an unconfigured bucket.
  reply = errorReply(404, "NoSuchTagSet");
  EXPECT_EQ(ToErrorResponse(c.GetBucketTagging(bg(), "bkt").error()).Code, "NoSuchTagSet");
  reply = errorReply(404, "NoSuchLifecycleConfiguration");
  EXPECT_EQ(ToErrorResponse(c.GetBucketLifecycle(bg(), "bkt").error()).Code, "NoSuchLifecycleConfiguration");
  // The policy read must not swallow other failures: denied access is not the same as having no
  // policy.
  reply = errorReply(403, "AccessDenied");
  EXPECT_EQ(ToErrorResponse(c.GetBucketPolicy(bg(), "bkt").error()).Code, "AccessDenied");

  reply = FixtureReply{.Body = "{\"Version\":\"2012-10-17\"}"};
  // The policy comes back as the raw text of the body, without being parsed.
  EXPECT_EQ(*c.GetBucketPolicy(bg(), "bkt"), "{\"Version\":\"2012-10-17\"}");
  // A bucket whose versioning was never set answers with a root that has no Status, which must
  // decode to an empty string rather than fail.
  reply = FixtureReply{.Body = "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>"};
  auto v = c.GetBucketVersioning(bg(), "bkt");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Status, "");
  reply = FixtureReply{.Body = "<Tagging><TagSet><Tag><Key>a</Key><Value>1</Value></Tag></TagSet></Tagging>"};
  auto t = c.GetBucketTagging(bg(), "bkt");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->String(), "a=1");
  EXPECT_FALSE(t->IsObject());

  // A document with a foreign root must be an error. Decoded as an empty configuration, it would
  // look like a bucket with nothing set.
  reply = FixtureReply{.Body = "<Other/>"};
  EXPECT_FALSE(c.GetBucketEncryption(bg(), "bkt"));
  EXPECT_FALSE(c.GetBucketLifecycle(bg(), "bkt"));
  EXPECT_FALSE(c.GetBucketReplication(bg(), "bkt"));
  EXPECT_FALSE(c.GetBucketVersioning(bg(), "bkt"));
  EXPECT_FALSE(c.GetBucketNotification(bg(), "bkt"));
  EXPECT_FALSE(c.GetBucketTagging(bg(), "bkt"));
}

}  // namespace
}  // namespace s3client
