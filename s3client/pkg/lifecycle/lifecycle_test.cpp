/*
 * Checks the lifecycle records through their XML: the exact text written for single rules, the
 * notion of an empty configuration, and reading documents back. Single-rule cases go through a
 * helper that strips the fixed outer elements, so the expected strings hold just the content of
 * one Rule. The read tests cover a round trip, a foreign document with a namespace and unknown
 * elements, and documents that must be refused.
 */
#include "s3client/pkg/lifecycle/lifecycle.h"

#include <gtest/gtest.h>

namespace s3client::lifecycle {
namespace {

using namespace std::chrono;

ExpirationDate utcMidnight() { return {sys_days(year(2030) / 1 / 2), minutes(0)}; }

// Writes a configuration with r as its only rule and returns what stands between the Rule tags.
// ID, Filter and Status are written for every rule, so Rule has a separate closing tag even when r
// is all defaults.
std::string ruleXML(const Rule& r) {
  Configuration c{.Rules = {r}};
  std::string doc = c.MarshalXML();
  const std::string open = "<LifecycleConfiguration><Rule>";
  const std::string close = "</Rule></LifecycleConfiguration>";
  EXPECT_TRUE(doc.starts_with(open) && doc.ends_with(close)) << doc;
  return doc.substr(open.size(), doc.size() - open.size() - close.size());
}

TEST(LifecycleTest, RulesWriteTheirElementsInOrderAndLeaveOutEmptyOnes) {
  // The least a rule can produce. Cases whose optional part must vanish expect exactly this, and
  // others put their element in front of it.
  const std::string emptyIdFilterStatus = "<ID/><Filter><Prefix/></Filter><Status/>";
  struct Case {
    std::string name;
    Rule rule;
    std::string want;
  };
  Rule full;
  full.AbortIncompleteMultipartUpload.DaysAfterInitiation = 3;
  full.Expiration.Days = 30;
  full.Expiration.DeleteMarker = true;
  full.ID = "r1";
  full.RuleFilter.Prefix = "logs/";
  full.NoncurrentVersionExpiration.NoncurrentDays = 7;
  // This and the Transition below are filled by position, so they depend on the order of the
  // fields in the structs: storage class before days here, and date, storage class, days there.
  full.NoncurrentVersionTransition = {"GLACIER", 30};
  full.Prefix = "p/";
  full.Status = "Enabled";
  // The 0 days mean that only Date and StorageClass are expected inside Transition.
  full.Transition = {utcMidnight(), "STANDARD_IA", 0};
  const Case cases[] = {
      {"empty rule: empty ID, Filter with empty Prefix, empty Status", {}, emptyIdFilterStatus},
      {"every element, in order", full,
       "<AbortIncompleteMultipartUpload><DaysAfterInitiation>3</DaysAfterInitiation></AbortIncompleteMultipartUpload>"
       "<Expiration><Days>30</Days><ExpiredObjectDeleteMarker>true</ExpiredObjectDeleteMarker></Expiration>"
       "<ID>r1</ID><Filter><Prefix>logs/</Prefix></Filter>"
       "<NoncurrentVersionExpiration><NoncurrentDays>7</NoncurrentDays></NoncurrentVersionExpiration>"
       "<NoncurrentVersionTransition><StorageClass>GLACIER</StorageClass><NoncurrentDays>30</NoncurrentDays>"
       "</NoncurrentVersionTransition><Prefix>p/</Prefix><Status>Enabled</Status>"
       "<Transition><Date>2030-01-02T00:00:00Z</Date><StorageClass>STANDARD_IA</StorageClass></Transition>"},
      {"expiration with only the delete marker is left out", Rule{.Expiration = {.DeleteMarker = true}},
       emptyIdFilterStatus},
      {"transition with only a storage class is left out", Rule{.Transition = {.StorageClass = "GLACIER"}},
       emptyIdFilterStatus},
      {"noncurrent transition with only a storage class is left out",
       Rule{.NoncurrentVersionTransition = {.StorageClass = "GLACIER"}}, emptyIdFilterStatus},
      {"negative days are written", Rule{.Expiration = {.Days = -1}},
       "<Expiration><Days>-1</Days></Expiration>" + emptyIdFilterStatus},
      {"date in a zone two hours east keeps its local time and offset",
       Rule{.Expiration = {.Date = {sys_days(year(2030) / 1 / 2), hours(2)}}},
       "<Expiration><Date>2030-01-02T02:00:00+02:00</Date></Expiration>" + emptyIdFilterStatus},
      {"filter with a tag and a prefix writes only the tag", Rule{.RuleFilter = {.Prefix = "x/", .Tag = {"k", "v"}}},
       "<ID/><Filter><Tag><Key>k</Key><Value>v</Value></Tag></Filter><Status/>"},
      {"filter whose And has a prefix writes only And",
       Rule{.RuleFilter = {.And = {.Prefix = "a/", .Tags = {{"k", ""}}}, .Prefix = "x/", .Tag = {"t", "u"}}},
       "<ID/><Filter><And><Prefix>a/</Prefix><Tag><Key>k</Key></Tag></And></Filter><Status/>"},
      {"text is escaped", Rule{.ID = "a<&>b", .Status = "Enabled"},
       "<ID>a&lt;&amp;&gt;b</ID><Filter><Prefix/></Filter><Status>Enabled</Status>"},
  };
  // EXPECT carries on after a mismatch, so one run reports each failing case by its name.
  for (const Case& c : cases) EXPECT_EQ(ruleXML(c.rule), c.want) << c.name;
}

TEST(LifecycleTest, ConfigurationsAndTheirEmptiness) {
  // Without rules the root has no children and is written as a self-closing element.
  EXPECT_EQ(NewConfiguration().MarshalXML(), "<LifecycleConfiguration/>");
  EXPECT_TRUE(Empty(nullptr));
  Configuration c = NewConfiguration();
  EXPECT_TRUE(Empty(&c));
  // A rule with nothing set still counts: emptiness looks at the number of rules, not at their
  // content.
  c.Rules.emplace_back();
  EXPECT_FALSE(Empty(&c));
}

TEST(LifecycleTest, DocumentsReadBack) {
  Rule r;
  r.ID = "r1";
  r.Status = "Enabled";
  // Only And is set in the filter. A Prefix or Tag beside it would not be written, and the
  // comparison after reading back would fail.
  r.RuleFilter.And = {"a/", {{"k", "v"}, {"k2", ""}}};
  // The instant is 05:00 UTC and the offset is minus 90 minutes, so the local time is 03:30, as
  // the String() check below expects. The zone has to survive the trip along with the instant.
  r.Expiration = {{sys_days(year(2031) / 3 / 4) + hours(5), minutes(-90)}, 0, false};
  // The opposite of the date case: an unset date with a day count, so reading must leave the date
  // unset.
  r.Transition = {{}, "GLACIER", 10};
  r.NoncurrentVersionExpiration.NoncurrentDays = 4;
  r.NoncurrentVersionTransition = {"GLACIER", 9};
  r.AbortIncompleteMultipartUpload.DaysAfterInitiation = 2;
  // The second rule is nearly all defaults, which shows that empty ID, Prefix and Status elements
  // read back as empty strings and that the order of the rules is kept.
  Configuration c{.Rules = {r, Rule{.Expiration = {.Days = 5}, .ID = "r2"}}};
  auto back = Configuration::UnmarshalXML(c.MarshalXML());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(back->Rules[0].Expiration.Date.String(), "2031-03-04T03:30:00-01:30");

  // Any namespace, unknown elements ignored, delete marker and a fraction read.
  auto aws = Configuration::UnmarshalXML(
      "<?xml version=\"1.0\"?><LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Rule>"
      "<Extra>1</Extra><Expiration><Date>2030-01-02T00:00:00.000Z</Date><ExpiredObjectDeleteMarker>true"
      "</ExpiredObjectDeleteMarker></Expiration></Rule></LifecycleConfiguration>");
  ASSERT_TRUE(aws) << aws.error().Message();
  // The fraction ".000" is accepted and dropped, leaving the same instant and offset as the
  // helper's value.
  EXPECT_EQ(aws->Rules.at(0).Expiration.Date, utcMidnight());
  EXPECT_TRUE(aws->Rules.at(0).Expiration.DeleteMarker);

  // In order: a wrong root, a day count that is not a number, month 13, and XML that is cut off.
  // The two middle ones show that an error deep in a rule fails the whole document.
  for (const char* bad : {"<Other/>",
                          "<LifecycleConfiguration><Rule><Expiration><Days>x</Days></Expiration></Rule>"
                          "</LifecycleConfiguration>",
                          "<LifecycleConfiguration><Rule><Expiration><Date>2030-13-01T00:00:00Z</Date>"
                          "</Expiration></Rule></LifecycleConfiguration>",
                          "<LifecycleConfiguration"}) {
    EXPECT_FALSE(Configuration::UnmarshalXML(bad)) << bad;
  }
}

}  // namespace
}  // namespace s3client::lifecycle
