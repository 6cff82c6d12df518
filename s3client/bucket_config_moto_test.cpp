// The bucket configuration and notification calls against moto_server, and
// their documents read and written by boto3 on the same server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "s3client/bucket_versioning.h"
#include "s3client/client.h"
#include "s3client/pkg/lifecycle/lifecycle.h"
#include "s3client/pkg/notification/notification.h"
#include "s3client/pkg/replication/replication.h"
#include "s3client/pkg/sse/sse.h"
#include "s3client/pkg/tags/tags.h"
#include "s3client/testing/moto_suite.h"

namespace s3client {
namespace {

using json = nlohmann::json;

// Exercises the client's bucket subresource calls against a live moto server and cross-checks the
// stored documents through boto3. Where boto3 takes part, one side writes and the other reads, so
// a mistake shared by the client's own marshalling and parsing still shows. A test makes its
// buckets first, since the later calls need them. Scripts run in a separate Python process that is
// given the endpoint of the suite's server, and the JSON they print is what the test compares.
class BucketConfigMotoTest : public testing::MotoClientSuite {
 protected:
  // An Error tests true when it is set, so ASSERT_FALSE demands success. A failed ASSERT leaves
  // only this helper, and the calling test goes on with the failure recorded.
  void makeBucket(const std::string& bucket) { ASSERT_FALSE(c().MakeBucket(bg(), bucket, {})) << bucket; }

  // Runs a boto3 script (s3, sqs and json in scope) against the server and
  // returns what it prints as JSON.
  json boto3(const std::string& script) {
    // The process id keeps test processes that run side by side from overwriting each other's
    // script. Calls within one process reuse the same file, one after another.
    const std::string path = ::testing::TempDir() + fmt::format("boto3-{}.py", ::getpid());
    {
      // The inner scope closes the stream, and so flushes it, before Python starts; otherwise the
      // interpreter could read an empty or cut-off script.
      std::ofstream f(path);
      f << "import boto3, json, sys\n"
           "kw = dict(endpoint_url='http://' + sys.argv[1], aws_access_key_id='testing',\n"
           "          aws_secret_access_key='testing', region_name='us-east-1')\n"
           "s3 = boto3.client('s3', **kw)\n"
           "sqs = boto3.client('sqs', **kw)\n"
        << script << "\n";
    }
    std::string out;
    if (FILE* p = ::popen(fmt::format("python3 {} {}", path, server_->Endpoint()).c_str(), "r")) {
      char buf[4096];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      // An uncaught Python exception ends the process with a nonzero status, which fails here and
      // prints the script. EXPECT is used because ASSERT cannot return from a function that yields
      // a value.
      EXPECT_EQ(::pclose(p), 0) << script;
    }
    // With exceptions turned off, malformed text gives a discarded value instead of a throw. Empty
    // output counts as malformed too, so a script that only writes must still print something.
    json j = json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
  }
};

TEST_F(BucketConfigMotoTest, Encryption) {
  makeBucket("enc");
  sse::Configuration config{.Rules = {{{"", "AES256"}}}};
  ASSERT_FALSE(c().SetBucketEncryption(bg(), "enc", &config));
  auto got = c().GetBucketEncryption(bg(), "enc");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Rules, config.Rules);
  // The whole object is compared, so any key beside SSEAlgorithm would fail the test.
  EXPECT_EQ(boto3("print(json.dumps(s3.get_bucket_encryption(Bucket='enc')['ServerSideEncryptionConfiguration']"
                  "['Rules'][0]['ApplyServerSideEncryptionByDefault']))"),
            json({{"SSEAlgorithm", "AES256"}}));
  ASSERT_FALSE(c().RemoveBucketEncryption(bg(), "enc"));
  // Once removed, the configuration reads as an error, not as an empty result as a policy or
  // replication does.
  EXPECT_EQ(ToErrorResponse(c().GetBucketEncryption(bg(), "enc").error()).Code,
            "ServerSideEncryptionConfigurationNotFoundError");
}

TEST_F(BucketConfigMotoTest, LifecycleRoundTripsThroughBoto3) {
  makeBucket("life");
  lifecycle::Configuration ours;
  // The two rules cover two filter shapes: a bare prefix here, and a prefix joined with a tag
  // under And in the next one.
  ours.Rules.push_back({.AbortIncompleteMultipartUpload = {7},
                        .Expiration = {.Days = 30},
                        .ID = "expire-logs",
                        .RuleFilter = {.Prefix = "logs/"},
                        .NoncurrentVersionExpiration = {5},
                        .Status = "Enabled"});
  ours.Rules.push_back({.ID = "tagged",
                        .RuleFilter = {.And = {"tmp/", {{"kind", "scratch"}}}},
                        .Status = "Disabled",
                        .Transition = {.StorageClass = "GLACIER", .Days = 10}});
  ASSERT_FALSE(c().SetBucketLifecycle(bg(), "life", &ours));
  json rules = boto3("print(json.dumps(s3.get_bucket_lifecycle_configuration(Bucket='life')['Rules']))");
  ASSERT_EQ(rules.size(), 2u) << rules;
  EXPECT_EQ(rules[0]["ID"], "expire-logs");
  // Equality on the whole filter also shows that the unused Tag and And members were left out of
  // the document.
  EXPECT_EQ(rules[0]["Filter"], json({{"Prefix", "logs/"}}));
  EXPECT_EQ(rules[0]["Expiration"]["Days"], 30);
  EXPECT_EQ(rules[0]["NoncurrentVersionExpiration"]["NoncurrentDays"], 5);
  EXPECT_EQ(rules[0]["AbortIncompleteMultipartUpload"]["DaysAfterInitiation"], 7);
  EXPECT_EQ(rules[1]["Filter"]["And"]["Prefix"], "tmp/");
  EXPECT_EQ(rules[1]["Filter"]["And"]["Tags"], json::parse(R"([{"Key":"kind","Value":"scratch"}])"));
  // The client's single Transition comes back from boto3 as the first element of a list.
  EXPECT_EQ(rules[1]["Transitions"][0], json({{"Days", 10}, {"StorageClass", "GLACIER"}}));
  EXPECT_EQ(rules[1]["Status"], "Disabled");

  // Now boto3 writes and the client reads, with a filter on one tag and an expiry by date instead
  // of days. The final print gives the helper valid JSON to parse.
  boto3(
      "s3.put_bucket_lifecycle_configuration(Bucket='life', LifecycleConfiguration={'Rules': [{'ID': 'theirs', "
      "'Filter': {'Tag': {'Key': 'k', 'Value': 'v'}}, 'Status': 'Enabled', 'Expiration': {'Date': "
      "'2030-01-02T00:00:00Z'}}]})\nprint('{}')");
  auto theirs = c().GetBucketLifecycle(bg(), "life");
  ASSERT_TRUE(theirs) << theirs.error().Message();
  ASSERT_EQ(theirs->Rules.size(), 1u);
  EXPECT_EQ(theirs->Rules[0].ID, "theirs");
  EXPECT_EQ(theirs->Rules[0].RuleFilter.Tag, (lifecycle::Tag{"k", "v"}));
  EXPECT_EQ(theirs->Rules[0].Expiration.Date.String(), "2030-01-02T00:00:00Z");

  // A null configuration deletes the stored one, so the read after it must report that none
  // exists.
  ASSERT_FALSE(c().SetBucketLifecycle(bg(), "life", nullptr));
  EXPECT_EQ(ToErrorResponse(c().GetBucketLifecycle(bg(), "life").error()).Code, "NoSuchLifecycleConfiguration");
}

TEST_F(BucketConfigMotoTest, PolicySetGetAndRemove) {
  makeBucket("pol");
  auto none = c().GetBucketPolicy(bg(), "pol");
  ASSERT_TRUE(none) << none.error().Message();
  // A bucket without a policy reads as success with an empty string.
  EXPECT_EQ(*none, "");
  const std::string policy =
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":"*","Action":"s3:GetObject",)"
      R"("Resource":"arn:aws:s3:::pol/*"}]})";
  // moto answers 200 where S3 answers 204, and only 204 counts as done.
  EXPECT_EQ(ToErrorResponse(c().SetBucketPolicy(bg(), "pol", policy)).StatusCode, 200);
  auto got = c().GetBucketPolicy(bg(), "pol");
  ASSERT_TRUE(got) << got.error().Message();
  // The policy was stored although the call above returned an error. Both texts are parsed first,
  // so spacing and key order do not matter.
  EXPECT_EQ(json::parse(*got), json::parse(policy));
  // Setting an empty policy removes it.
  ASSERT_FALSE(c().SetBucketPolicy(bg(), "pol", ""));
  EXPECT_EQ(*c().GetBucketPolicy(bg(), "pol"), "");
}

TEST_F(BucketConfigMotoTest, VersioningAndReplication) {
  makeBucket("src");
  makeBucket("dst");
  for (const std::string b : {"src", "dst"}) ASSERT_FALSE(c().EnableVersioning(bg(), b));
  // moto's versioning reads answer now and then with a document of another
  // root (GetBucketVersioningResponse), so only the writes are checked here.
  ASSERT_FALSE(c().SuspendVersioning(bg(), "dst"));
  // S3 replication needs versioning enabled on both buckets, so the suspended destination is
  // switched on again before the rule is set.
  ASSERT_FALSE(c().EnableVersioning(bg(), "dst"));

  auto none = c().GetBucketReplication(bg(), "src");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Empty());
  replication::Config ours;
  ASSERT_FALSE(ours.AddRule({.ID = "to-dst",
                             .Prefix = "docs/",
                             .RuleStatus = "enable",
                             .Priority = "1",
                             .RoleArn = "arn:aws:iam::123456789012:role/replication",
                             .DestBucket = "dst"}));
  ASSERT_FALSE(c().SetBucketReplication(bg(), "src", ours));
  auto got = c().GetBucketReplication(bg(), "src");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Rules.size(), 1u);
  // The test never assigns Role itself; the value compared is what AddRule left in the
  // configuration.
  EXPECT_EQ(got->Role, ours.Role);
  EXPECT_EQ(got->Rules[0].ID, "to-dst");
  // The rule was given the bare name dst, while the document carries the ARN form.
  EXPECT_EQ(got->Rules[0].Destination.Bucket, "arn:aws:s3:::dst");
  // (moto reads the filter's own empty Prefix and drops the And beside it.)
  json theirs = boto3("print(json.dumps(s3.get_bucket_replication(Bucket='src')['ReplicationConfiguration']))");
  EXPECT_EQ(theirs["Role"], ours.Role);
  EXPECT_EQ(theirs["Rules"][0]["Destination"]["Bucket"], "arn:aws:s3:::dst");
  ASSERT_FALSE(c().RemoveBucketReplication(bg(), "src"));
  auto removed = c().GetBucketReplication(bg(), "src");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(removed->Empty());
}

TEST_F(BucketConfigMotoTest, TagsRoundTripThroughBoto3) {
  makeBucket("tagged");
  EXPECT_EQ(ToErrorResponse(c().GetBucketTagging(bg(), "tagged").error()).Code, "NoSuchTagSet");
  // The value a=b contains the separator used in the text form of tags, so it shows that values
  // are not split on the way.
  auto t = tags::Tags::MapToBucketTags({{"team", "storage"}, {"cost", "a=b"}});
  ASSERT_TRUE(t);
  ASSERT_FALSE(c().SetBucketTagging(bg(), "tagged", &*t));
  // The script sorts the pairs because the order of a tag set carries no meaning.
  json theirs = boto3(
      "print(json.dumps(sorted([[t['Key'], t['Value']] for t in "
      "s3.get_bucket_tagging(Bucket='tagged')['TagSet']])))");
  EXPECT_EQ(theirs, json::parse(R"([["cost","a=b"],["team","storage"]])"));
  // A tag with an empty value must survive the read as an empty string rather than be dropped.
  boto3("s3.put_bucket_tagging(Bucket='tagged', Tagging={'TagSet': [{'Key': 'k', 'Value': ''}]})\nprint('{}')");
  auto got = c().GetBucketTagging(bg(), "tagged");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ToMap(), (std::map<std::string, std::string>{{"k", ""}}));
  ASSERT_FALSE(c().RemoveBucketTagging(bg(), "tagged"));
  EXPECT_FALSE(c().GetBucketTagging(bg(), "tagged"));
}

TEST_F(BucketConfigMotoTest, NotificationsToAQueue) {
  makeBucket("notified");
  json queue = boto3(
      "url = sqs.create_queue(QueueName='events')['QueueUrl']\n"
      "print(json.dumps(sqs.get_queue_attributes(QueueUrl=url, AttributeNames=['QueueArn'])['Attributes']))");
  const std::string arn = queue["QueueArn"];
  ASSERT_EQ(arn, "arn:aws:sqs:us-east-1:123456789012:events");

  notification::Configuration config;
  // The five ARN parts have to spell the queue created above: joined with colons after arn, they
  // give arn:aws:sqs:us-east-1:123456789012:events.
  notification::Config q{.ID = "on-upload",
                         .Arn = {"aws", "sqs", "us-east-1", "123456789012", "events"},
                         .Events = {notification::ObjectCreatedAll}};
  q.AddFilterPrefix("in/");
  ASSERT_TRUE(config.AddQueue(q));
  ASSERT_FALSE(c().SetBucketNotification(bg(), "notified", config));
  auto got = c().GetBucketNotification(bg(), "notified");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->QueueConfigs.size(), 1u);
  EXPECT_EQ(got->QueueConfigs[0].Queue, arn);
  // One comparison covers the events, the prefix in/ and the absence of a suffix.
  EXPECT_TRUE(got->QueueConfigs[0].Equal({notification::ObjectCreatedAll}, "in/", ""));
  json theirs = boto3(
      "print(json.dumps(s3.get_bucket_notification_configuration(Bucket='notified')"
      "['QueueConfigurations']))");
  EXPECT_EQ(theirs[0]["QueueArn"], arn);
  EXPECT_EQ(theirs[0]["Events"], json::parse(R"(["s3:ObjectCreated:*"])"));

  // moto fails (500) on the bare root without a namespace that a removal
  // sends; the fixture-server tests show that request.
}

}  // namespace
}  // namespace s3client
