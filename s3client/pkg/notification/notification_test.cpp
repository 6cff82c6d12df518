/*
 * Pins down notification configurations and stream decoding through the public interface. The
 * tests build a base target with target(), adjust its ARN, filter or ID, add it to a
 * Configuration, and then check the XML, the overlap verdict or what a removal leaves behind.
 * Filters matter in two ways here: adding compares the shared pointer, while Equal compares the
 * rules inside. The last test feeds single JSON lines to DecodeInfo.
 */
#include "s3client/pkg/notification/notification.h"

#include <gtest/gtest.h>

namespace s3client::notification {
namespace {

const Arn kQueue{"dezod", "sqs", "us-east-1", "1", "webhook"};

// Without a filter argument the pointer is null, and two targets with null filters count as having
// the same filter reference.
Config target(std::vector<EventType> events, std::shared_ptr<Filter> filter = nullptr) {
  Config c{.Arn = kQueue, .Events = std::move(events), .Filter = std::move(filter)};
  return c;
}

// The separators stay when parts are empty: "arn:" plus four joining colons gives the five colons
// of the empty Arn.
TEST(NotificationTest, ArnText) {
  EXPECT_EQ(kQueue.String(), "arn:dezod:sqs:us-east-1:1:webhook");
  EXPECT_EQ(Arn{}.String(), "arn:::::");
  EXPECT_EQ(Arn{.Partition = "aws"}.String(), "arn:aws::::");
}

// Targets go in as queue, topic, function but must come out as function, topic, queue. Inside a
// target the filter rules keep the order they were added in, here suffix before prefix.
TEST(NotificationTest, DocumentsWriteTargetsInKindOrder) {
  Configuration c;
  EXPECT_EQ(c.MarshalXML(), "<NotificationConfiguration/>");
  Config q = target({ObjectCreatedAll, ObjectRemovedAll});
  q.ID = "q1";
  q.AddFilterSuffix(".jpg");
  q.AddFilterPrefix("img/");
  ASSERT_TRUE(c.AddQueue(q));
  Config t = target({ObjectCreatedAll});
  t.Arn.Service = "sns";
  ASSERT_TRUE(c.AddTopic(t));
  Config l = target({"s3:ObjectAccessed:*"});
  l.Arn.Service = "lambda";
  // A filter without rules still writes <Filter><S3Key/></Filter>; only a null pointer leaves the
  // element out, as the topic shows.
  l.Filter = std::make_shared<Filter>();
  ASSERT_TRUE(c.AddLambda(l));
  const std::string want =
      "<NotificationConfiguration>"
      "<CloudFunctionConfiguration><Event>s3:ObjectAccessed:*</Event><Filter><S3Key/></Filter>"
      "<CloudFunction>arn:dezod:lambda:us-east-1:1:webhook</CloudFunction></CloudFunctionConfiguration>"
      "<TopicConfiguration><Event>s3:ObjectCreated:*</Event><Topic>arn:dezod:sns:us-east-1:1:webhook</Topic>"
      "</TopicConfiguration>"
      "<QueueConfiguration><Id>q1</Id><Event>s3:ObjectCreated:*</Event><Event>s3:ObjectRemoved:*</Event>"
      "<Filter><S3Key><FilterRule><Name>suffix</Name><Value>.jpg</Value></FilterRule>"
      "<FilterRule><Name>prefix</Name><Value>img/</Value></FilterRule></S3Key></Filter>"
      "<Queue>arn:dezod:sqs:us-east-1:1:webhook</Queue></QueueConfiguration>"
      "</NotificationConfiguration>";
  EXPECT_EQ(c.MarshalXML(), want);

  // Swaps the opening tag for one with a namespace and puts an extra queue in front, so the reader
  // meets a queue before the function and topic. Queues must still keep their document order.
  auto back = Configuration::UnmarshalXML(
      "<NotificationConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><QueueConfiguration><Queue>q2"
      "</Queue></QueueConfiguration>" +
      want.substr(std::string("<NotificationConfiguration>").size()));
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->QueueConfigs.size(), 2u);
  EXPECT_EQ(back->QueueConfigs[0].Queue, "q2");
  EXPECT_EQ(back->QueueConfigs[1].ID, "q1");
  EXPECT_EQ(back->QueueConfigs[1].Arn.String(), "arn:::::");  // never read
  // Events are passed in reverse, and the stored rules are suffix first, so this holds only if
  // neither order counts.
  EXPECT_TRUE(back->QueueConfigs[1].Equal({ObjectRemovedAll, ObjectCreatedAll}, "img/", ".jpg"));
  ASSERT_EQ(back->LambdaConfigs.size(), 1u);
  // An empty Filter element reads back as a present filter, an absent one as null.
  EXPECT_TRUE(back->LambdaConfigs[0].Filter);
  EXPECT_FALSE(back->TopicConfigs[0].Filter);
  EXPECT_FALSE(Configuration::UnmarshalXML("<Other/>"));
}

TEST(NotificationTest, OverlapsAreFoundOnlyUnderOneFilterReference) {
  struct Case {
    std::string name;
    std::vector<EventType> first, second;
    bool sameFilter;
    bool added;
  };
  const Case cases[] = {
      {"shared event, no filters", {ObjectCreatedAll, ObjectRemovedAll}, {ObjectCreatedAll}, true, false},
      {"disjoint events", {ObjectRemovedAll}, {ObjectCreatedAll}, true, true},
      {"equal but separately made filters", {ObjectCreatedAll}, {ObjectCreatedAll}, false, true},
  };
  for (const Case& k : cases) {
    Configuration c;
    // Null on both sides stands for one shared reference; two make_shared calls give equal
    // contents at different addresses.
    auto filter = k.sameFilter ? nullptr : std::make_shared<Filter>();
    ASSERT_TRUE(c.AddQueue(target(k.first, filter))) << k.name;
    auto second = k.sameFilter ? nullptr : std::make_shared<Filter>();
    EXPECT_EQ(c.AddQueue(target(k.second, second)), k.added) << k.name;
    // A refused add must leave the list at one entry.
    EXPECT_EQ(c.QueueConfigs.size(), k.added ? 2u : 1u) << k.name;
  }
}

TEST(NotificationTest, FilterRulesAndEquality) {
  Config c = target({ObjectCreatedAll});
  EXPECT_TRUE(c.Equal({ObjectCreatedAll}, "", ""));
  c.AddFilterSuffix(".a");
  c.AddFilterPrefix("p1");
  // A second prefix replaces the first in place: still two rules, with the suffix at index 0.
  c.AddFilterPrefix("p2");
  ASSERT_EQ(c.Filter->S3Key.FilterRules.size(), 2u);
  EXPECT_EQ(c.Filter->S3Key.FilterRules[0], (FilterRule{"suffix", ".a"}));
  EXPECT_EQ(c.Filter->S3Key.FilterRules[1], (FilterRule{"prefix", "p2"}));
  EXPECT_TRUE(c.Equal({ObjectCreatedAll}, "p2", ".a"));
  EXPECT_FALSE(c.Equal({ObjectCreatedAll}, "", ""));
  // A filter that is present but has no rules equals empty prefix and suffix, just like no filter.
  c.Filter->S3Key.FilterRules.clear();
  EXPECT_TRUE(c.Equal({ObjectCreatedAll}, "", ""));

  EXPECT_TRUE(EqualEventTypeList({ObjectCreatedAll, ObjectCreatedAll}, {ObjectCreatedAll, ObjectRemovedAll}));
  EXPECT_FALSE(EqualEventTypeList({ObjectCreatedAll}, {ObjectCreatedAll, ObjectCreatedAll}));
  EXPECT_FALSE(EqualFilterRuleList({{"prefix", "a"}}, {{"prefix", "b"}}));
}

TEST(NotificationTest, RemovalByArnAndByMatch) {
  Configuration c;
  Config a = target({ObjectCreatedAll});
  a.ID = "first";
  // Same ARN and event as the first target, accepted because its filter pointer differs. Both are
  // Equal to empty prefix and suffix, which sets up the first-match check.
  Config b = target({ObjectCreatedAll}, std::make_shared<Filter>());
  b.ID = "second";
  ASSERT_TRUE(c.AddQueue(a));
  ASSERT_TRUE(c.AddQueue(b));
  Config other = target({ObjectCreatedAll});
  other.Arn.Resource = "other";
  ASSERT_TRUE(c.AddQueue(other));

  EXPECT_EQ(c.RemoveQueueByArnEventsPrefixSuffix(kQueue, {ObjectRemovedAll}, "", ""), ErrNoConfigMatch);
  EXPECT_EQ(c.QueueConfigs.size(), 3u);
  // A false Error means success.
  ASSERT_FALSE(c.RemoveQueueByArnEventsPrefixSuffix(kQueue, {ObjectCreatedAll}, "", ""));
  ASSERT_EQ(c.QueueConfigs.size(), 2u);
  EXPECT_EQ(c.QueueConfigs[0].ID, "second");  // only the first match went
  // Matching is by resource name, so "webhook" goes and "other" stays.
  c.RemoveQueueByArn(kQueue);
  ASSERT_EQ(c.QueueConfigs.size(), 1u);
  EXPECT_EQ(c.QueueConfigs[0].Queue, "arn:dezod:sqs:us-east-1:1:other");
  c.RemoveTopicByArn(kQueue);  // nothing there
  EXPECT_EQ(c.RemoveLambdaByArnEventsPrefixSuffix(kQueue, {}, "", ""), ErrNoConfigMatch);
}

TEST(NotificationTest, StreamLinesDecode) {
  auto empty = DecodeInfo("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Records.empty());
  EXPECT_FALSE(empty->Err);

  // Mixes member name case ("records", "EVENTNAME"), an unknown member and a null object, none of
  // which may fail the line.
  auto info = DecodeInfo(
      R"({"records":[{"EVENTNAME":"s3:ObjectCreated:Put","eventTime":"2030-01-02T00:00:00Z","unknown":1,)"
      R"("s3":{"bucket":{"name":"b","ownerIdentity":{"principalId":"me"}},"object":{"key":"k","size":5,)"
      R"("userMetadata":{"X-Amz-Meta-A":"1"}}},"source":{"host":"h","port":"","userAgent":"ua"},"userIdentity":null}]})");
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_EQ(info->Records.size(), 1u);
  const Event& e = info->Records[0];
  EXPECT_EQ(e.EventName, "s3:ObjectCreated:Put");
  EXPECT_EQ(e.S3.Bucket.OwnerIdentity.PrincipalID, "me");
  EXPECT_EQ(e.S3.Object.Size, 5);
  EXPECT_EQ(e.S3.Object.UserMetadata.at("X-Amz-Meta-A"), "1");
  EXPECT_EQ(e.Source.UserAgent, "ua");

  // Covers no value at all, a root that is not an object, cut-off input, and wrong types for a
  // list and for a string.
  for (const char* bad : {"", " ", "[]", "{", "{\"Records\":{}}", "{\"Records\":[{\"eventName\":1}]}"}) {
    EXPECT_FALSE(DecodeInfo(bad)) << bad;
  }
}

}  // namespace
}  // namespace s3client::notification
