/*
 * Exercises event names, ARNs, filters, queues, target lists, rules maps and the JSON record
 * through their public functions. Tables of cases pair an input with its expected text or message.
 * Where a read must fail, the destination is filled beforehand to show that it stays as it was.
 * FakeTarget records the calls a TargetList makes, and drain collects the errors the list reports
 * on its channel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "pkg/event/config.h"
#include "pkg/event/errors.h"
#include "pkg/event/target_list.h"

namespace vorerero::event {
namespace {

// True when errors::As finds a T in err, so a test can check the kind of an error without its
// message.
template <class T>
bool is(const Error& err) {
  return errors::As<T>(err) != nullptr;
}

TEST(Names, TextsAndExpansion) {
  // The values 1 to 10 are the names that have a text. NoName, 0, is left out because ParseName
  // refuses its empty text.
  for (int i = 1; i <= 10; ++i) {
    auto n = static_cast<Name>(i);
    EXPECT_EQ(*ParseName(String(n)), n);
  }
  EXPECT_EQ(Expand(ObjectCreatedAll), (std::vector<Name>{ObjectCreatedCompleteMultipartUpload, ObjectCreatedCopy,
                                                         ObjectCreatedPost, ObjectCreatedPut}));
  EXPECT_EQ(Expand(ObjectCreatedPut), std::vector<Name>{ObjectCreatedPut});
  // Differs from a valid name only in the case of "put", which shows that the match is exact.
  auto bad = ParseName("s3:ObjectCreated:put");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid event name 's3:ObjectCreated:put'");
  nlohmann::json j = ObjectRemovedDelete;
  EXPECT_EQ(j, "s3:ObjectRemoved:Delete");
  EXPECT_EQ(*NameFromJSON(j), ObjectRemovedDelete);
}

TEST(ARNs, ReadingAndText) {
  struct Case {
    std::string text;
    bool ok;
  };
  // An accepted text must print back unchanged, with or without a region, and a refused one must
  // appear whole in the message.
  for (const Case& c : std::vector<Case>{{"arn:dezod:sqs::1:webhook", true},
                                         {"arn:dezod:sqs:us-east-1:1:webhook", true},
                                         {"arn:dezod:sqs:us-east-1:1", false},
                                         {"arn:dezod:sqs:us-east-1::webhook", false},
                                         {"arn:dezod:sqs:us-east-1:1:", false},
                                         {"arn:aws:sqs:us-east-1:1:webhook", false},
                                         {"arn:dezod:sqs:r:1:w:x", false}}) {
    auto a = parseARN(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a) {
      EXPECT_EQ(a->String(), c.text);
    } else {
      EXPECT_EQ(a.error().Message(), "invalid ARN '" + c.text + "'");
    }
  }
  EXPECT_EQ(parseARN("arn:dezod:sqs::1:webhook")->region, "");
  // An empty ARN prints as nothing, not as a row of colons.
  EXPECT_EQ(ARN{}.String(), "");
  EXPECT_EQ(*parseTargetID("1:webhook"), (TargetID{"1", "webhook"}));
  // Empty parts are accepted here, while parseARN refuses an empty ID or name, as the cases above
  // show.
  EXPECT_EQ(*parseTargetID(":"), (TargetID{"", ""}));
  EXPECT_EQ(parseTargetID("a:b:c").error().Message(), "invalid TargetID format 'a:b:c'");
  nlohmann::json j = static_cast<const TargetID&>(*parseARN("arn:dezod:sqs:r:1:w"));
  EXPECT_EQ(j, "1:w");  // no prefix, no region
}

TEST(Filters, ValuesNamesAndPatterns) {
  EXPECT_TRUE(is<ErrInvalidFilterValue>(ValidateFilterRuleValue("a/../b")));
  // One byte over the limit; the 1024 bytes below are still accepted.
  EXPECT_TRUE(is<ErrInvalidFilterValue>(ValidateFilterRuleValue(std::string(1025, 'a'))));
  EXPECT_TRUE(is<ErrInvalidFilterValue>(ValidateFilterRuleValue("a\\b")));
  EXPECT_TRUE(is<ErrInvalidFilterValue>(ValidateFilterRuleValue("bad\xff")));
  // Dots inside a longer component are fine; only a component that is exactly "." or ".." is
  // refused.
  EXPECT_FALSE(ValidateFilterRuleValue("a/b..c"));
  EXPECT_FALSE(ValidateFilterRuleValue(std::string(1024, 'a')));

  // Starts with contents that the XML does not hold, so the comparison below shows that the failed
  // read changed nothing.
  FilterRule r{"keep", "me"};
  Error err = r.UnmarshalXML("<FilterRule><Name>Prefix</Name><Value>a</Value></FilterRule>");
  ASSERT_TRUE(errors::As<ErrInvalidFilterName>(err));
  EXPECT_EQ(err.Message(), "invalid filter name 'Prefix'");
  EXPECT_EQ(r, (FilterRule{"keep", "me"}));

  FilterRuleList list;
  // A suffix stands between the two prefixes, so the check must look beyond neighbouring rules.
  EXPECT_TRUE(is<ErrFilterNamePrefix>(list.UnmarshalXML(
      "<S3Key><FilterRule><Name>prefix</Name><Value>a</Value></FilterRule><FilterRule><Name>suffix</Name>"
      "<Value>b</Value></FilterRule><FilterRule><Name>prefix</Name><Value>c</Value></FilterRule></S3Key>")));
  EXPECT_TRUE(is<ErrFilterNameSuffix>(list.UnmarshalXML(
      "<S3Key><FilterRule><Name>suffix</Name><Value>a</Value></FilterRule><FilterRule><Name>suffix</Name>"
      "<Value>b</Value></FilterRule></S3Key>")));

  struct Case {
    std::string prefix, suffix, want;
  };
  // In the row "a*" and "*b" both sides bring their own star, so none is added: "a**b" folds to
  // "a*b".
  for (const Case& c : std::vector<Case>{{"images/", "", "images/*"},
                                         {"", ".jpg", "*.jpg"},
                                         {"images/", ".jpg", "images/*.jpg"},
                                         {"", "", ""},
                                         {"a*", "*b", "a*b"},
                                         {"a**", "", "a*"}}) {
    EXPECT_EQ(NewPattern(c.prefix, c.suffix), c.want) << c.prefix << "|" << c.suffix;
  }
}

// Lists a "*" name together with a name it covers, which must not count as a duplicate.
const std::string kQueue =
    "<QueueConfiguration><Id>1</Id><Filter><S3Key><FilterRule><Name>prefix</Name><Value>images/</Value>"
    "</FilterRule><FilterRule><Name>suffix</Name><Value>.jpg</Value></FilterRule></S3Key></Filter>"
    "<Event>s3:ObjectCreated:*</Event><Event>s3:ObjectCreated:Put</Event>"
    "<Queue>arn:dezod:sqs:us-east-1:1:webhook</Queue></QueueConfiguration>";

TEST(Queues, ReadingAndRules) {
  Queue q;
  ASSERT_FALSE(q.UnmarshalXML(kQueue));
  EXPECT_EQ(q.ID, "1");
  EXPECT_EQ(q.Filter.RuleList.Pattern(), "images/*.jpg");
  const TargetID target{"1", "webhook"};
  RulesMap rm = q.ToRulesMap();
  // The "*" name expands to four names, and Put is already one of them, so there are four entries
  // and not five.
  ASSERT_EQ(rm.names().size(), 4u);
  for (Name n : Expand(ObjectCreatedAll)) {
    EXPECT_EQ(rm.Match(n, "images/a.jpg"), NewTargetIDSet({target})) << String(n);
  }
  EXPECT_TRUE(rm.Match(ObjectCreatedPut, "images/a.png").empty());
  EXPECT_TRUE(rm.Match(ObjectRemovedDelete, "images/a.jpg").empty());

  // Round trip through the written form.
  Queue again;
  // Queue has no equality operator, so the two written forms are compared instead.
  ASSERT_FALSE(again.UnmarshalXML(q.MarshalXML()));
  EXPECT_EQ(again.MarshalXML(), q.MarshalXML());

  Queue removed;
  // The root is not called "QueueConfiguration", the region is empty and there is no filter; the
  // read succeeds, and the rules then match any object name.
  ASSERT_FALSE(removed.UnmarshalXML("<Q><Event>s3:ObjectRemoved:*</Event><Queue>arn:dezod:sqs::1:webhook</Queue></Q>"));
  RulesMap all = removed.ToRulesMap();
  EXPECT_EQ(all.Match(ObjectRemovedDelete, "any/thing"), NewTargetIDSet({target}));
  EXPECT_TRUE(all.Match(ObjectCreatedPut, "any/thing").empty());
}

// The cases fail at different steps, from parsing the document to the check for duplicates. In the
// second one an "Id" has already been read when the error comes, so "keep" shows that the partial
// value is dropped.
TEST(Queues, RefusalsLeaveTheQueue) {
  struct Case {
    std::string xml, message;
  };
  const std::vector<Case> cases = {
      {"<Q><Event>s3:ObjectCreated:Put</Event><Event>s3:ObjectCreated:Put</Event></Q>",
       "duplicate event name 's3:ObjectCreated:Put' found"},
      {"<Q><Id>x</Id></Q>", "missing event name(s)"},
      {"<Q><Event>s3:Nope</Event></Q>", "invalid event name 's3:Nope'"},
      {"<Q><Event>s3:ObjectCreated:Put</Event><Queue>arn:dezod:sqs:r:1</Queue></Q>", "invalid ARN 'arn:dezod:sqs:r:1'"},
      {"<!DOCTYPE q [<!ENTITY x \"y\">]><Q><Event>s3:ObjectCreated:Put</Event></Q>",
       "XML document type declarations are not allowed"},
  };
  for (const Case& c : cases) {
    Queue q;
    q.ID = "keep";
    EXPECT_EQ(q.UnmarshalXML(c.xml).Message(), c.message);
    EXPECT_EQ(q.ID, "keep");
  }
  // A queue without a target is readable; its ARN is then empty.
  Queue noARN;
  ASSERT_FALSE(noARN.UnmarshalXML("<Q><Event>s3:ObjectCreated:Put</Event></Q>"));
  EXPECT_EQ(noARN.ARN.String(), "");
}

// Returns the same given error from Send and Close and counts the calls. The counters are atomic,
// so the calls may come from threads other than the test's.
class FakeTarget final : public Target {
 public:
  FakeTarget(TargetID id, Error err) : id_(std::move(id)), err_(std::move(err)) {}
  Error Close() override {
    ++closes;
    return err_;
  }
  TargetID ID() const override { return id_; }
  Error Send(const Event& e) override {
    last = e.EventName;
    ++sends;
    return err_;
  }
  std::atomic<int> sends = 0, closes = 0;
  std::atomic<Name> last = NoName;

 private:
  TargetID id_;
  Error err_;
};

// Ends when Recv gives no value, so a list that never finished its channel would make the test
// hang here.
std::vector<TargetIDErr> drain(Chan<TargetIDErr>& ch) {
  std::vector<TargetIDErr> out;
  while (auto v = ch.Recv()) out.push_back(*v);
  return out;
}

TEST(TargetLists, SendRemoveAndValidate) {
  TargetList list;
  const TargetID ok{"1", "ok"}, failing{"2", "failing"};
  auto good = std::make_shared<FakeTarget>(ok, Error());
  const Error boom = errors::New("boom");
  auto bad = std::make_shared<FakeTarget>(failing, boom);
  ASSERT_FALSE(list.Add(good));
  ASSERT_FALSE(list.Add(bad));
  // Another object with an ID already in the list is refused: the ID decides, not the pointer.
  Error dup = list.Add(std::make_shared<FakeTarget>(ok, Error()));
  EXPECT_EQ(dup.Message(), "target 1:ok already exists");
  EXPECT_EQ(list.List().size(), 2u);

  Event e;
  e.EventName = ObjectCreatedPut;
  // Only the failing target leaves a report. Success is silent, and so is an ID that the list does
  // not hold.
  auto reports = drain(*list.Send(e, {ok, failing, TargetID{"3", "absent"}}));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ID, failing);
  EXPECT_EQ(reports[0].Err, boom);
  EXPECT_EQ(good->sends, 1);
  EXPECT_EQ(good->last, ObjectCreatedPut);
  EXPECT_TRUE(drain(*list.Send(e, {TargetID{"x", "y"}})).empty());

  Queue q;
  // The ARN's region is "eu", so an empty region and "eu" pass, and "us" passes only after
  // SetRegion.
  ASSERT_FALSE(q.UnmarshalXML("<Q><Event>s3:ObjectCreated:Put</Event><Queue>arn:dezod:sqs:eu:1:ok</Queue></Q>"));
  EXPECT_FALSE(q.Validate("", list));
  EXPECT_FALSE(q.Validate("eu", list));
  EXPECT_TRUE(is<ErrUnknownRegion>(q.Validate("us", list)));
  q.SetRegion("us");
  EXPECT_FALSE(q.Validate("us", list));

  // The single report is the error from closing the failing target, which leaves the list all the
  // same.
  reports = drain(*list.Remove({ok, failing}));
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_FALSE(list.Exists(ok));
  EXPECT_FALSE(list.Exists(failing));
  EXPECT_EQ(good->closes, 1);
  // The empty region skips the region check, so the removed target is what gets reported. The text
  // has "us" from SetRegion above.
  Error missing = q.Validate("", list);
  ASSERT_TRUE(errors::As<ErrARNNotFound>(missing));
  EXPECT_EQ(missing.Message(), "ARN 'arn:dezod:sqs:us:1:ok' not found");
}

TEST(RulesMaps, AddRemoveAndSets) {
  const TargetID a{"1", "a"}, b{"2", "b"};
  RulesMap m;
  // Expands to the four created names, so under Put the pattern "*" stands beside the "x*" added
  // from other, and "xy" matches both.
  m.add({ObjectCreatedAll}, "*", a);
  RulesMap other;
  other.add({ObjectCreatedPut}, "x*", b);
  m.Add(other);
  EXPECT_EQ(m.Match(ObjectCreatedPut, "xy"), NewTargetIDSet({a, b}));
  EXPECT_EQ(m.Match(ObjectCreatedPut, "xy").String(), "[1:a 2:b]");
  RulesMap copy = m.Clone();
  // Taking away equal rules leaves no targets, and names without rules are erased, not kept empty.
  copy.Remove(m);
  EXPECT_TRUE(copy.names().empty());
  // Removes only target b under "x*", so a still matches through "*".
  m.Remove(other);
  EXPECT_EQ(m.Match(ObjectCreatedPut, "xy"), NewTargetIDSet({a}));
  // The map holds expanded names only.
  for (const auto& [name, rules] : m.names()) EXPECT_NE(name, ObjectCreatedAll);
  EXPECT_EQ(NewTargetIDSet({a, b}).Difference(NewTargetIDSet({b})), NewTargetIDSet({a}));
}

TEST(Events, JSONForm) {
  Event e;
  e.EventVersion = "2.0";
  e.EventName = ObjectCreatedPut;
  e.S3.Bucket.Name = "b";
  e.S3.Object.Key = "k";
  nlohmann::json j = e;
  EXPECT_EQ(j["eventName"], "s3:ObjectCreated:Put");
  EXPECT_EQ(j["s3"]["bucket"]["name"], "b");
  // Comparing the whole object also proves that the zero size and the empty fields are absent.
  EXPECT_EQ(j["s3"]["object"], (nlohmann::json{{"key", "k"}, {"sequencer", ""}}));
  e.S3.Object.Size = 3;
  e.S3.Object.ETag = "t";
  j = e;
  EXPECT_EQ(j["s3"]["object"]["size"], 3);
  EXPECT_EQ(j["s3"]["object"]["eTag"], "t");
}

}  // namespace
}  // namespace vorerero::event
