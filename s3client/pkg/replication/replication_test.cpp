/*
 * Exercises the replication configuration through its public operations: XML writing and reading,
 * filter shapes, tag splitting, and adding, editing and removing rules. Most cases start from
 * addOptions, which gives valid input, and then spoil or change a field, so that the expected
 * message can be traced to that field. Refused operations are followed by a comparison of the
 * whole Config with its earlier state. Later steps in a test often build on rules left by earlier
 * ones, so their order matters.
 */
#include "s3client/pkg/replication/replication.h"

#include <gtest/gtest.h>

#include <functional>

namespace s3client::replication {
namespace {

// Has the six colon-separated parts that AddRule demands of a role.
const std::string kRole = "arn:aws:iam::1:role/replicate";

// Options that AddRule accepts on an empty Config. An empty id asks for a generated one, and dest
// may be a plain name.
Options addOptions(std::string id, std::string priority, std::string dest = "dst") {
  return {.ID = std::move(id),
          .RuleStatus = "enable",
          .Priority = std::move(priority),
          .RoleArn = kRole,
          .DestBucket = std::move(dest)};
}

TEST(ReplicationTest, DocumentsWriteEveryElementInOrder) {
  Config c;
  Options o = addOptions("r1", "1");
  // The prefix is expected inside And, with an empty Prefix and Tag beside it, because buildFilter
  // puts every non-empty prefix there.
  o.Prefix = "docs/";
  o.StorageClass = "STANDARD";
  ASSERT_FALSE(c.AddRule(o));
  EXPECT_EQ(c.MarshalXML(),
            "<ReplicationConfiguration><Rule><ID>r1</ID><Status>Enabled</Status><Priority>1</Priority>"
            "<DeleteMarkerReplication><Status>Disabled</Status></DeleteMarkerReplication>"
            "<DeleteReplication><Status>Disabled</Status></DeleteReplication>"
            "<Destination><Bucket>arn:aws:s3:::dst</Bucket><StorageClass>STANDARD</StorageClass></Destination>"
            "<Filter><Prefix/><And><Prefix>docs/</Prefix></And><Tag/></Filter></Rule>"
            "<Role>arn:aws:iam::1:role/replicate</Role></ReplicationConfiguration>");
  // Role is written even when empty, while a Config without rules has no Rule element.
  EXPECT_EQ(Config{}.MarshalXML(), "<ReplicationConfiguration><Role/></ReplicationConfiguration>");

  Config back;
  // Swaps the plain opening tag for one with a namespace, so the round trip also shows that the
  // namespace does not matter.
  ASSERT_FALSE(Config::UnmarshalXML("<ReplicationConfiguration xmlns=\"x\">" +
                                        c.MarshalXML().substr(std::string("<ReplicationConfiguration>").size()),
                                    back));
  EXPECT_EQ(back, c);
  Config partial;
  // The first rule has no Priority and still reads; the "x" in the second one causes the failure.
  EXPECT_TRUE(
      Config::UnmarshalXML("<ReplicationConfiguration><Rule><ID>a</ID></Rule><Rule><Priority>x</Priority></Rule>"
                           "</ReplicationConfiguration>",
                           partial));
  EXPECT_EQ(partial.Rules.size(), 2u);  // what was read before the failure
  EXPECT_TRUE(Config::UnmarshalXML("<Other/>", partial));
}

TEST(ReplicationTest, FiltersAreBuiltFromPrefixAndTags) {
  struct Case {
    std::string prefix, tags;
    Filter want;
  };
  // The rows cover each branch of buildFilter: nothing, prefix alone, one tag alone, both
  // together, and two tags without a prefix. Only the lone tag ends up in Filter.Tag.
  const Case cases[] = {
      {"", "", Filter{}},
      {"docs/", "", Filter{.And = {"docs/", {}}}},
      {"", "k=v", Filter{.Tag = {"k", "v"}}},
      {"p/", "k=v", Filter{.And = {"p/", {{"k", "v"}}}}},
      {"", "a=1&b=2", Filter{.And = {"", {{"a", "1"}, {"b", "2"}}}}},
  };
  for (const Case& k : cases) {
    // Every case needs a new Config, since the repeated ID "r" and priority "1" would otherwise
    // conflict.
    Config c;
    Options o = addOptions("r", "1");
    o.Prefix = k.prefix;
    o.TagString = k.tags;
    ASSERT_FALSE(c.AddRule(o)) << k.prefix << k.tags;
    EXPECT_EQ(c.Rules[0].Filter, k.want) << k.prefix << " " << k.tags;
  }
}

TEST(ReplicationTest, OptionTagsSplitAtAmpersandsAndTheFirstEquals) {
  // "a=b=c" splits at its first "=" into "a" and "b=c", and "k" gets an empty value. The empty
  // piece between the two "&" stops the split, so "y=2" is not returned.
  Options o{.TagString = "a=b=c&k&x=1&&y=2"};
  const std::vector<Tag> want = {{"a", "b=c"}, {"k", ""}, {"x", "1"}};
  EXPECT_EQ(o.Tags(), want);
  EXPECT_TRUE(Options{}.Tags().empty());
}

TEST(ReplicationTest, AddRuleChecksInOrderAndChangesNothingOnFailure) {
  struct Case {
    std::string name;
    // Spoils one field of otherwise valid options.
    std::function<void(Options&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"empty priority", [](Options& o) { o.Priority = ""; }, "parsing priority \"\": not a decimal integer"},
      {"bad status", [](Options& o) { o.RuleStatus = "on"; }, "Rule state should be either [enable|disable]"},
      {"no role", [](Options& o) { o.RoleArn = ""; }, "Role ARN required"},
      {"bad role", [](Options& o) { o.RoleArn = "arn:x"; }, "invalid format for replication Arn"},
      {"one colon in the destination", [](Options& o) { o.DestBucket = "a:b"; },
       "destination bucket needs to be in Arn format"},
      {"bad delete markers", [](Options& o) { o.ReplicateDeleteMarkers = "yes"; },
       "ReplicateDeleteMarkers should be either enable|disable"},
      {"bad deletes", [](Options& o) { o.ReplicateDeletes = "yes"; },
       "ReplicateDeletes should be either enable|disable"},
      {"negative priority on an enabled rule", [](Options& o) { o.Priority = "-1"; },
       "Priority must be set for the rule"},
  };
  for (const Case& k : cases) {
    Config c;
    Options o = addOptions("r", "1");
    k.change(o);
    vorerero::Error err = c.AddRule(o);
    EXPECT_EQ(err.Message(), k.want) << k.name;
    EXPECT_EQ(c, Config{}) << k.name << ": the role too stays unset";
  }

  Config c;
  // Three edge cases in one rule: the empty ID is generated, the empty destination counts as one
  // part and becomes the bare resource prefix, and priority -1 passes only because the rule is
  // disabled on the next line.
  Options disabled = addOptions("", "-1", "");
  disabled.RuleStatus = "disable";
  ASSERT_FALSE(c.AddRule(disabled));
  EXPECT_EQ(c.Rules[0].ID.size(), 20u);
  EXPECT_EQ(c.Rules[0].Destination.Bucket, "arn:aws:s3:::");
  EXPECT_EQ(c.Role, kRole);
  const Config before = c;
  Options samePriority = addOptions("x", "-1", "");
  // Must be disabled too, or validation would refuse the -1 before the duplicate priority is
  // noticed.
  samePriority.RuleStatus = "disable";
  EXPECT_EQ(c.AddRule(samePriority).Message(),
            "Priority must be unique. Replication configuration already has a rule with this priority");
  // Each of these calls passes the earlier checks to reach its own: priority 2 is free, so the
  // destination is compared; with the destination equal as well, the ID is.
  EXPECT_EQ(c.AddRule(addOptions("x", "2", "other")).Message(), "The destination bucket must be same for all rules");
  EXPECT_EQ(c.AddRule(addOptions(c.Rules[0].ID, "2", "")).Message(), "A rule exists with this ID");
  Options otherRole = addOptions("x", "2", "");
  otherRole.RoleArn = "arn:aws:iam::2:role/other";
  EXPECT_EQ(c.AddRule(otherRole).Message(), "Role ARN does not match existing configuration");
  EXPECT_EQ(c, before);
  // This full resource name equals what the empty destination became in the first rule, so the two
  // count as the same bucket.
  EXPECT_FALSE(c.AddRule(addOptions("x", "2", "arn:aws:s3:::")));
  EXPECT_EQ(c.Rules.size(), 2u);
}

TEST(ReplicationTest, EditRuleReplacesTheRuleInPlace) {
  Config c;
  ASSERT_FALSE(c.AddRule(addOptions("r1", "1")));
  // A one-rule configuration may move to another destination.
  ASSERT_FALSE(c.EditRule({.ID = "r1", .Prefix = "", .DestBucket = "new"}));
  EXPECT_EQ(c.Rules[0].Destination.Bucket, "arn:aws:s3:::new");

  // Changing only the prefix adds no empty tag.
  ASSERT_FALSE(c.EditRule({.ID = "r1", .Prefix = "logs/"}));
  EXPECT_EQ(c.Rules[0].Filter, (Filter{.And = {"logs/", {}}}));
  // With a prefix present even a single tag is stored in And, not in Tag.
  ASSERT_FALSE(c.EditRule({.ID = "r1", .Prefix = "logs/", .TagString = "k=v", .IsTagSet = true}));
  EXPECT_EQ(c.Rules[0].Filter, (Filter{.And = {"logs/", {{"k", "v"}}}}));
  EXPECT_EQ(c.Rules[0].Tags(), "k=v");
  // IsTagSet is false, so the tag is carried over from And. Without a prefix it is a lone tag
  // again and moves back to Filter.Tag.
  ASSERT_FALSE(c.EditRule({.ID = "r1", .Prefix = "", .StorageClass = "", .IsSCSet = true}));
  EXPECT_EQ(c.Rules[0].Filter, (Filter{.Tag = {"k", "v"}}));

  // The destination has to be "new", because r1 was moved there above.
  ASSERT_FALSE(c.AddRule(addOptions("r2", "2", "new")));
  const Config before = c;
  struct Case {
    Options opts;
    std::string want;
  };
  // The last two rows need r2: priority 2 belongs to it, and it still points to "new" when r1
  // tries to leave.
  const Case cases[] = {
      {{.ID = ""}, "Rule ID missing"},
      {{.ID = "nope"}, "Rule with ID nope not found in replication configuration"},
      {{.ID = "r1", .RuleStatus = "on"}, "Rule state should be either [enable|disable]"},
      {{.ID = "r1", .ReplicateDeletes = "x"}, "ReplicateDeletes state should be either [enable|disable]"},
      {{.ID = "r1", .ReplicateDeleteMarkers = "x"}, "ReplicateDeleteMarkers state should be either [enable|disable]"},
      {{.ID = "r1", .Priority = "x"}, "parsing priority \"x\": not a decimal integer"},
      {{.ID = "r1", .Priority = "2"},
       "Priority must be unique. Replication configuration already has a rule with this priority"},
      {{.ID = "r1", .DestBucket = "elsewhere"}, "The destination bucket must be same for all rules"},
  };
  for (const Case& k : cases) {
    Options o = k.opts;
    // EditRule takes Prefix as the wanted value, so the present one is passed to keep the filter
    // as it is.
    o.Prefix = c.Rules[0].Prefix();
    EXPECT_EQ(c.EditRule(o).Message(), k.want);
    EXPECT_EQ(c, before) << k.want;
  }
  // Priority 1 is already the rule's own; an edit is not compared with the rule it replaces, so
  // this is no conflict.
  ASSERT_FALSE(c.EditRule({.ID = "r1", .RuleStatus = "disable", .Priority = "1"}));
  EXPECT_EQ(c.Rules[0].Status, "Disabled");
}

TEST(ReplicationTest, ValidationAndRemoval) {
  // An ID of 255 bytes is the longest accepted; the one added below makes 256.
  Rule r{.ID = std::string(255, 'i'), .Status = "Enabled", .Priority = 1};
  EXPECT_FALSE(r.Validate());
  r.ID += "i";
  EXPECT_EQ(r.Validate().Message(), "ID must be less than 255 characters");
  // An empty ID is valid, and resetting it keeps the length error from hiding the status errors
  // that follow.
  r.ID = "";
  for (auto [status, want] :
       {std::pair{"", "status cannot be empty"}, std::pair{"on", "status must be set to either Enabled or Disabled"}}) {
    r.Status = status;
    EXPECT_EQ(r.Validate().Message(), want);
  }
  r.Status = "Disabled";
  // Prefix with Tag is refused, and so is Prefix with And in the next case.
  r.Filter = {.Prefix = "p", .Tag = {"k", ""}};
  EXPECT_EQ(r.Validate().Message(), "Invalid filter");
  r.Filter = {.Prefix = "q", .And = {"p", {}}};
  EXPECT_EQ(r.Validate().Message(), "Invalid filter");
  // One code point above the limit of 256.
  r.Filter = {.Tag = {"k", std::string(257, 'v')}};
  EXPECT_EQ(r.Validate().Message(), "Invalid Tag Value");
  // And counts as set once it holds a tag, even one without a key, and that tag contributes "" to
  // Tags().
  r.Filter = {.And = {"", {{"", ""}}}};  // tags inside And are not checked
  EXPECT_FALSE(r.Validate());
  EXPECT_EQ(r.Tags(), "");
  // The separator is added whenever earlier text exists, so the keyless tag leaves a trailing "&".
  r.Filter.And.Tags = {{"a", "1"}, {"", ""}};
  EXPECT_EQ(r.Tags(), "a=1&");

  Config c;
  ASSERT_FALSE(c.AddRule(addOptions("a", "1")));
  // The ID matches, but removing it would leave no rules, so the rule stays.
  EXPECT_EQ(c.RemoveRule({.ID = "a"}).Message(), "Replication configuration should have at least one rule");
  EXPECT_EQ(c.RemoveRule({.ID = "zz"}).Message(), "Rule with ID zz not found");
  ASSERT_FALSE(c.AddRule(addOptions("b", "2")));
  // Added directly to Rules because AddRule would refuse a second "a". One RemoveRule call then
  // has to drop both copies and keep "b".
  c.Rules.push_back(c.Rules[0]);
  c.Rules.back().Priority = 3;
  ASSERT_FALSE(c.RemoveRule({.ID = "a"}));
  ASSERT_EQ(c.Rules.size(), 1u);
  EXPECT_EQ(c.Rules[0].ID, "b");
}

}  // namespace
}  // namespace s3client::replication
