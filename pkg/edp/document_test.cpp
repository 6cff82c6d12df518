/*
 * Checks policy documents from text to decision: ParsePolicy turns JSON into a policy, which is
 * then asked which keys its file filters include, which metadata and texts its conditions accept,
 * what its actions leave in an Evaluation, and what String writes back. Most tests walk a table of
 * cases, and withCondition supplies a valid shell, so a result can be traced to the one fragment
 * that varies. The last test mainly feeds fixed instants to ExpirationParams directly, to pin down
 * its calendar arithmetic.
 */
#include "pkg/edp/document.h"

#include <gtest/gtest.h>

#include "pkg/base/testing/error_matchers.h"

namespace vorerero::edp {
namespace {

// A document with one condition holding filter (a JSON object's members).
std::string withCondition(const std::string& condition, const std::string& actions = R"([{"action":"encrypt"}])") {
  // Both arguments are pasted in unchecked, so a caller can also pass something that is not a
  // condition, such as null or 5, to see it refused.
  return R"({"id":"p","name":"n","created-by":"a","created-at":"2026-01-02T03:04:05Z","conditions":[)" + condition +
         R"(],"actions":)" + actions + "}";
}

TEST(PolicyDocument, FileFiltersIncludeByExtension) {
  struct Case {
    const char* filter;
    const char* key;
    bool included;
  };
  // The rows fit a case-sensitive test for a key ending in a dot plus the entry: "pdf" needs
  // ".pdf" at the end, so the bare key "pdf" fails, while ".pdf" needs "..pdf" and so takes
  // "a..pdf" but not "a.pdf". An exclude list only narrows what filetype lets in; without a
  // filetype nothing is included.
  const Case cases[] = {
      {R"({"filetype":["pdf"]})", "a/b.pdf", true},
      {R"({"filetype":["pdf"]})", "a/b.PDF", false},
      {R"({"filetype":["pdf"]})", "pdf", false},
      {R"({"filetype":["pdf"]})", "a/b.pdf.txt", false},
      {R"({"filetype":[".pdf"]})", "a..pdf", true},
      {R"({"filetype":[".pdf"]})", "a.pdf", false},
      {R"({"filetype":"Any","exclude":["tmp","log"]})", "x/y.doc", true},
      {R"({"filetype":"Any","exclude":["tmp","log"]})", "x/y.tmp", false},
      {R"({"filetype":"Any","exclude":["tmp","log"]})", "y.log", false},
      {R"({"filetype":"Any","exclude":"None"})", "anything", true},
      {R"({"filetype":"None","exclude":"Any"})", "anything", false},
      {R"({"filetype":["pdf"],"exclude":[]})", "a.pdf", true},
      {R"({"filetype":"None"})", "a.pdf", false},
      {R"({"exclude":["tmp"]})", "a.pdf", false},
      {R"({})", "a.pdf", false},
      {R"({"filetype":5})", "a.pdf", false},
      {R"({"filetype":["pdf",5]})", "a.pdf", false},
      {R"({"filetype":null})", "a.pdf", false},
  };
  for (const Case& c : cases) {
    auto p = ParsePolicy(withCondition(std::string(R"({"filetype-filter":)") + c.filter + "}"));
    // Parsing must succeed even for a filetype of 5, null or a mixed list: a wrongly typed value
    // makes the filter include nothing, whereas an unknown word such as "all" refuses the whole
    // document.
    ASSERT_OK(p) << c.filter;
    EXPECT_EQ(p->matchesFileName(c.key), c.included) << c.filter << " " << c.key;
  }
}

TEST(PolicyDocument, RefusedDocuments) {
  struct Case {
    std::string doc;
    const char* message;  // "" for any refusal
  };
  // The expiry limit applies to the units taken together: 150 years plus 700 months (58 years and
  // 4 months) is over 208 years and is refused, though each part is below the 200 years accepted
  // in the last test. The hours value is the largest unsigned 64-bit number, so fitting the
  // integer type is not enough.
  const Case cases[] = {
      {withCondition(R"({"filetype-filter":{"filetype":[]}})"), "file filter is empty"},
      {withCondition(R"({"filetype-filter":{"filetype":"all"}})"), "invalid file filter in policy condition"},
      {withCondition(R"({"filetype-filter":{"filetype":"Any","exclude":"Any"}})"),
       "file filter contradiction include any and exclude any"},
      {withCondition(R"({"filetype-filter":{"filetype":"None","exclude":"None"}})"),
       "file filter contradiction include none and exclude none"},
      {withCondition(R"({"filetype-filter":{"exclude":"all"}})"), "invalid file filter in policy condition"},
      {withCondition("null"), ""},
      {withCondition("5"), ""},
      {withCondition("{}", R"([{"action":"expire"}])"), ""},
      {withCondition("{}", R"([{"action":"expire","arguments":null}])"), ""},
      {withCondition("{}", R"([{"action":"expire","arguments":{"days":-1}}])"), ""},
      {withCondition("{}", R"([{"action":"expire","arguments":{"days":1.5}}])"), ""},
      {withCondition("{}", R"([{"action":"expire","arguments":{"years":100000}}])"), ""},
      {withCondition("{}", R"([{"action":"expire","arguments":{"hours":18446744073709551615}}])"), ""},
      {withCondition("{}", R"([{"action":"expire","arguments":{"years":150,"months":700}}])"), ""},
      {withCondition("{}", R"([{"action":7}])"), ""},
      {withCondition(R"({"content-filter":"word"})"), ""},
      {withCondition(R"({"metadata-filter":[{"label":"a","value":"b"}]})"), ""},
      {R"({"id":5})", ""},
      {R"({"created-at":"yesterday"})", ""},
      {R"([])", ""},
      {"", ""},
      {"{", ""},
  };
  for (const Case& c : cases) {
    auto p = ParsePolicy(c.doc);
    // Stops here on an accepted document, because error() below is only meaningful for a failed
    // result.
    ASSERT_FALSE(p) << c.doc;
    if (*c.message) {
      EXPECT_EQ(p.error().Message(), c.message) << c.doc;
    }
  }
}

TEST(PolicyDocument, ActionsOtherThanTheTwoAreSkipped) {
  // Action names are compared with case, unlike the keys of the document, so "Encrypt" is dropped
  // along with "delete" and the nameless {}. Four actions go in and one stays. A name that is not
  // a string, as in the table above, is refused instead of skipped.
  auto p = ParsePolicy(withCondition(
      "{}", R"([{"action":"Encrypt"},{"action":"delete"},{"action":"expire","arguments":{"days":1}},{}])"));
  ASSERT_OK(p);
  ASSERT_EQ(p->Actions.size(), 1u);
  EXPECT_EQ(p->Actions[0]->Type(), "expire");
  Evaluation e;
  p->apply(e);
  EXPECT_FALSE(e.Encrypt);
  ASSERT_TRUE(e.ExpirationParams);
  EXPECT_EQ(e.ExpirationParams->Days, 1u);
}

TEST(PolicyDocument, LastExpireActionSetsTheParameters) {
  // The second expire replaces the first as a whole, so its zeros win over the one day. The
  // parameters are then present but time() gives no instant, and a caller has to test both.
  auto p = ParsePolicy(withCondition("{}", R"([{"action":"expire","arguments":{"days":1}},{"action":"encrypt"},
      {"action":"expire","arguments":{"years":0,"months":0,"days":0,"hours":0,"minutes":0}}])"));
  ASSERT_OK(p);
  Evaluation e;
  p->apply(e);
  EXPECT_TRUE(e.Encrypt);
  ASSERT_TRUE(e.ExpirationParams);
  EXPECT_FALSE(e.ExpirationParams->time());  // all zero: no expiry
}

TEST(PolicyDocument, MetadataAndContentMatching) {
  auto c = [](const std::string& condition) {
    auto p = ParsePolicy(withCondition(condition));
    EXPECT_OK(p) << condition;
    // Returns a copy, since the policy that owns the condition ends with this lambda. After a
    // failed parse an empty condition is returned, so the remaining checks still run.
    return p ? *p->Conditions->at(0) : Condition();
  };
  const Metadata pdf = {{"Content-Type", {"application/pdf"}}, {"Author", {"x", "y"}}};
  // An empty metadata filter holds even for empty metadata, whereas an entry with an empty value
  // list never holds, though its label is present.
  EXPECT_TRUE(c(R"({"metadata-filter":[]})").MatchMetadata({}));
  EXPECT_FALSE(c(R"({"metadata-filter":[]})").UsesMetadata());
  EXPECT_FALSE(c(R"({"metadata-filter":[{"label":"Content-Type","value":[]}]})").MatchMetadata(pdf));
  // One shared value is enough within an entry ("y" here), but each entry of the filter has to
  // match: below, Author matches and the absent Title still fails the condition.
  EXPECT_TRUE(c(R"({"metadata-filter":[{"label":"Author","value":["y","z"]}]})").MatchMetadata(pdf));
  EXPECT_FALSE(c(R"({"metadata-filter":[{"label":"author","value":["y"]}]})").MatchMetadata(pdf));
  EXPECT_FALSE(c(R"({"metadata-filter":[{"label":"Author","value":["y"]},{"label":"Title","value":["t"]}]})")
                   .MatchMetadata(pdf));
  EXPECT_TRUE(c("{}").MatchMetadata(pdf));
  // Without a filter MatchMetadata is true but MatchContent is false, so callers must ask
  // HasContentFilter before they trust a false.
  EXPECT_FALSE(c("{}").MatchContent({"anything"}));
  // The empty word is found in any text, even an empty one, but there must be at least one text to
  // search.
  EXPECT_TRUE(c(R"({"content-filter":[""]})").MatchContent({""}));
  EXPECT_FALSE(c(R"({"content-filter":[""]})").MatchContent({}));
  EXPECT_FALSE(c(R"({"content-filter":[]})").MatchContent({"text"}));
  EXPECT_TRUE(c(R"({"content-filter":["cret"]})").MatchContent({"a", "top secret"}));
  EXPECT_FALSE(c(R"({"content-filter":["Secret"]})").MatchContent({"top secret"}));
}

TEST(PolicyDocument, KeysMatchWithoutRegardToCase) {
  // Case is ignored at each level, down to FILETYPE inside the file filter, and the unknown key is
  // passed over without an error.
  auto p = ParsePolicy(
      R"({"ID":"x","Name":"n","id":"p","CONDITIONS":[{"FileType-Filter":{"FILETYPE":["pdf"]}}],"unknown":1})");
  ASSERT_OK(p);
  EXPECT_EQ(p->ID, "p");  // the exact match wins
  EXPECT_EQ(p->Name, "n");
  EXPECT_TRUE(p->matchesFileName("a.pdf"));
}

TEST(PolicyDocument, WrittenBackInItsFixedForm) {
  struct Case {
    std::string in, out;
  };
  // Written lists are sorted and the content words also lose duplicates: b, a, b becomes a, b. A
  // fraction drops its trailing zeros (.120 to .12) while the zone offset stays. Missing
  // conditions are written as null but missing actions as [], and updated-at appears only when it
  // was given.
  const Case cases[] = {
      {R"({"actions":[{"action":"expire","arguments":{"days":1}}],"created-at":"2026-01-02T03:04:05.120+02:00",)"
       R"("conditions":[{"filetype-filter":{"exclude":["tmp"],"filetype":["pdf","doc","a"]},"content-filter":["b","a","b"],)"
       R"("metadata-filter":[{"label":"L","value":["z","y"]}]},{}],"created-by":"me","name":"n","id":"p",)"
       R"("updated-at":"2026-02-03T04:05:06.000000001Z"})",
       R"({"id":"p","name":"n","created-by":"me","created-at":"2026-01-02T03:04:05.12+02:00","conditions":[)"
       R"({"metadata-filter":[{"label":"L","value":["y","z"]}],"content-filter":["a","b"],)"
       R"("filetype-filter":{"filetype":["a","doc","pdf"],"exclude":["tmp"]}},{}],)"
       R"("actions":[{"action":"expire","arguments":{"years":0,"months":0,"days":1,"hours":0,"minutes":0}}],)"
       R"("updated-at":"2026-02-03T04:05:06.000000001Z"})"},
      {R"({"id":"p"})",
       R"({"id":"p","name":"","created-by":"","created-at":"0001-01-01T00:00:00Z","conditions":null,"actions":[]})"},
      {R"({"conditions":[{"filetype-filter":{"exclude":"Any"}}],"actions":null,"created-at":"2026-01-01T00:00:00-05:30"})",
       R"({"id":"","name":"","created-by":"","created-at":"2026-01-01T00:00:00-05:30","conditions":[)"
       R"({"filetype-filter":{"filetype":null,"exclude":"Any"}}],"actions":[]})"},
  };
  for (const Case& c : cases) {
    auto p = ParsePolicy(c.in);
    ASSERT_OK(p) << c.in;
    EXPECT_EQ(p->String(), c.out);
    // The written form must parse and write back to itself, so that repeated loading and saving
    // cannot change a document.
    auto again = ParsePolicy(p->String());
    ASSERT_OK(again);
    EXPECT_EQ(again->String(), c.out);
  }
}

TEST(PolicyDocument, ExpiryAcrossMonthEndsAndLeapYears) {
  using namespace std::chrono;
  auto at = [](int y, unsigned m, unsigned d) { return sys_days(year(y) / month(m) / day(d)) + hours(12); };
  struct Case {
    ExpirationParams p;
    // Signed 64-bit nanoseconds since 1970 reach into the year 2262, so the 200-year row ending in
    // 2226 still fits.
    sys_time<nanoseconds> now, want;
  };
  // A day that does not exist runs over into the next month instead of being cut to the month's
  // end. January 31 plus one month is February 31: three days past the 28 of 2026, hence March 3,
  // and two past the 29 of 2024, hence March 2.
  const Case cases[] = {
      {{.Months = 1}, at(2026, 1, 31), at(2026, 3, 3)},
      {{.Months = 1}, at(2024, 1, 31), at(2024, 3, 2)},
      {{.Years = 1}, at(2024, 2, 29), at(2025, 3, 1)},
      {{.Years = 4}, at(2024, 2, 29), at(2028, 2, 29)},
      {{.Days = 1}, at(2026, 12, 31), at(2027, 1, 1)},
      {{.Days = 1, .Hours = 12}, at(2024, 2, 28), at(2024, 2, 29) + hours(12)},
      {{.Years = 200}, at(2026, 1, 1), at(2226, 1, 1)},
  };
  for (const Case& c : cases) {
    auto got = c.p.time(time_point_cast<system_clock::duration>(c.now));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  auto doc = ParsePolicy(withCondition("{}", R"([{"action":"expire","arguments":{"years":200}}])"));
  EXPECT_OK(doc) << "the largest expiry a document may hold";
}

}  // namespace
}  // namespace vorerero::edp
