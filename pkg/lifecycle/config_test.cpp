/*
 * Feeds ParseConfig small documents assembled from string helpers and checks the verdict, then
 * takes an accepted configuration through both encoders. The first test is a table that pins the
 * message of each refusal and whether it counts as an action not implemented. The second holds
 * inputs that must be refused, each next to a reason such as a foreign name space, an overflowing
 * number or a forbidden character. The last compares the XML and JSON texts byte for byte and
 * decodes both again, so a change in element order or key order shows up there.
 */
#include "pkg/lifecycle/config.h"

#include <gtest/gtest.h>

#include <string>

namespace vorerero::lifecycle {
namespace {

std::string rule(const std::string& body) { return "<Rule>" + body + "</Rule>"; }
std::string doc(const std::string& rules) {
  // The encoding test compares XML() with this text, so the root tag and its attribute must stay
  // exactly as the encoder writes them.
  return "<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" + rules +
         "</LifecycleConfiguration>";
}
std::string abortAfter(const std::string& days) {
  return "<AbortIncompleteMultipartUpload><DaysAfterInitiation>" + days +
         "</DaysAfterInitiation></AbortIncompleteMultipartUpload>";
}
// The accepted rule that many cases start from: adding one element to it shows that this element
// alone causes the refusal.
const std::string enabled7 = "<ID>a</ID><Status>Enabled</Status>" + abortAfter("7");

// Cases with two faults fix the order of the checks. A rule with both Expiration and Transition
// must report Transition, and one with Expiration but no abort must report the missing abort.
TEST(LifecycleParseConfig, DecodesAndValidatesInTheTablesOrder) {
  struct Case {
    std::string name, document;
    std::string error;  // "" accepted; else the message
    // Kept apart from the message because two cases share one text: a rule with no action at all
    // is merely invalid, while one with Expiration in place of the abort is also
    // ErrActionNotImplemented.
    bool notImplemented = false;
  };
  const std::string disabled1 = "<Status>Disabled</Status>" + abortAfter("1");
  std::string thousand;
  // Builds exactly maxRules rules. The next case appends one more, so the pair pins the limit on
  // both sides: 1000 passes and 1001 fails.
  for (int i = 0; i < 1000; ++i) thousand += rule(disabled1);
  const Case cases[] = {
      {"one abort rule", doc(rule(enabled7)), ""},
      {"no rules", doc(""), ""},
      {"1000 rules", doc(thousand), ""},
      {"1001 rules", doc(thousand + rule(disabled1)), "too many lifecycle rules"},
      {"empty prefix", doc(rule("<Prefix></Prefix>" + enabled7)), ""},
      {"prefix", doc(rule("<Prefix>tmp/</Prefix>" + enabled7)), "lifecycle rule prefix not supported"},
      {"empty filter", doc(rule("<Filter></Filter>" + enabled7)), "lifecycle rule filters not supported"},
      {"enabled in lower case", doc(rule("<Status>enabled</Status>" + abortAfter("7"))), "unknown rule status"},
      {"no abort", doc(rule("<Status>Enabled</Status>")), "only lifecycle AbortIncompleteMultipartUpload supported"},
      {"expiration instead of abort", doc(rule("<Status>Enabled</Status><Expiration><Days>3</Days></Expiration>")),
       "only lifecycle AbortIncompleteMultipartUpload supported", true},
      {"transition and expiration", doc(rule(enabled7 + "<Expiration/><Transition/>")),
       "lifecycle Transition not supported", true},
      {"noncurrent expiration", doc(rule(enabled7 + "<NoncurrentVersionExpiration/>")),
       "lifecycle NoncurrentVersionExpiration not supported", true},
      {"noncurrent transition", doc(rule(enabled7 + "<NoncurrentVersionTransition/>")),
       "lifecycle NoncurrentVersionTransition not supported", true},
      {"delete markers", doc(rule(enabled7 + "<ExpiredObjectDeleteMarker>true</ExpiredObjectDeleteMarker>")),
       "lifecycle ExpiredObjectDeleteMarker not supported", true},
      {"zero days", doc(rule("<Status>Enabled</Status>" + abortAfter("0"))), "DaysAfterInitiation must be positive"},
      {"negative days", doc(rule("<Status>Enabled</Status>" + abortAfter("-3"))),
       "DaysAfterInitiation must be positive"},
      {"days missing", doc(rule("<Status>Enabled</Status><AbortIncompleteMultipartUpload/>")),
       "DaysAfterInitiation must be positive"},
      {"one day", doc(rule("<Status>Enabled</Status>" + abortAfter("1"))), ""},
      {"2^62 days", doc(rule("<Status>Enabled</Status>" + abortAfter("4611686018427387904"))), ""},
      {"unnamed elements ignored", doc("<Colour>red</Colour>" + rule(enabled7 + "<Size>3</Size>")), ""},
      {"repeated and empty IDs", doc(rule(enabled7) + rule(enabled7) + rule(disabled1)), ""},
  };
  for (const Case& c : cases) {
    auto got = ParseConfig(c.document);
    if (c.error.empty()) {
      // The message is streamed only when the expectation fails, so error() is not read on an
      // accepted document.
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
      continue;
    }
    // An assertion rather than an expectation, because the lines below read got.error(), which has
    // no meaning for an accepted document.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    // Checked for every refusal, so a plain validation failure that turned into a not implemented
    // one would fail here too.
    EXPECT_EQ(errors::Is(got.error(), ErrActionNotImplemented), c.notImplemented) << c.name;
  }
}

TEST(LifecycleParseConfig, RefusesWhatDoesNotDecode) {
  const std::string body = rule(enabled7);
  // The first three wrap a valid body in a root with no name space, a foreign one, or the wrong
  // element name. 9223372036854775808 is 2^63, one above the largest int64_t. The last puts a
  // DOCTYPE before a document that is accepted without it.
  const std::string cases[] = {
      "<LifecycleConfiguration>" + body + "</LifecycleConfiguration>",
      "<LifecycleConfiguration xmlns=\"http://example.com/\">" + body + "</LifecycleConfiguration>",
      "<Lifecycle xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" + body + "</Lifecycle>",
      doc(rule("<Status>Enabled</Status>" + abortAfter("9223372036854775808"))),
      doc(rule("<Status>Enabled</Status>" + abortAfter("seven"))),
      doc(rule("<Status>Enabled</Status>" + abortAfter("7.5"))),
      "expire everything",
      "<!DOCTYPE x [<!ENTITY a \"b\">]>" + doc(body),
  };
  for (const std::string& c : cases) EXPECT_FALSE(ParseConfig(c)) << c;
  // Text that is not UTF-8 is refused: the stored form is JSON, whose
  // encoder cannot write it.
  for (const std::string& id : {std::string("\xff"), std::string("a\xc3"), std::string("\xed\xa0\x80")}) {
    // The three IDs are a byte that never occurs in UTF-8, a lead byte without its continuation
    // byte, and the encoded surrogate U+D800.
    auto bad = ParseConfig(doc(rule("<ID>" + id + "</ID><Status>Enabled</Status>" + abortAfter("7"))));
    EXPECT_FALSE(bad) << id;
    // Reached only if the document was wrongly accepted; it then shows whether the JSON encoder
    // throws on that ID.
    if (bad) EXPECT_NO_THROW((void)bad->JSON()) << id;
  }
  // Nor are characters XML 1.0 does not allow, which the stored rules'
  // XML would then carry to every reader.
  for (const std::string& id : {std::string("&#1;"), std::string("a&#x1F;"), std::string("\x02")}) {
    // Two of the characters arrive as references and one as a raw byte, so a check of the raw text
    // alone would not be enough.
    auto bad = ParseConfig(doc(rule("<ID>" + id + "</ID><Status>Enabled</Status>" + abortAfter("7"))));
    EXPECT_FALSE(bad) << id;
  }
  // The counterpart of the refusals above: tab, line feed and carriage return are the control
  // characters below U+0020 that XML 1.0 allows, and the last two bytes are one valid UTF-8
  // character.
  EXPECT_TRUE(ParseConfig(doc(rule("<ID>a&#9;b&#xA;c&#13;\xc3\xa9</ID><Status>Enabled</Status>" + abortAfter("7")))));
  // A prefixed root in the name space decodes.
  EXPECT_TRUE(
      ParseConfig("<s3:LifecycleConfiguration xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                  "<s3:Rule><s3:Status>Enabled</s3:Status><s3:AbortIncompleteMultipartUpload>"
                  "<s3:DaysAfterInitiation>2</s3:DaysAfterInitiation></s3:AbortIncompleteMultipartUpload>"
                  "</s3:Rule></s3:LifecycleConfiguration>"));
}

TEST(LifecycleConfig, EncodesAsXMLAndJSONAndBack) {
  // The input differs from the encoder's form on purpose: it has an XML declaration, Prefix before
  // Status, no ID in the first rule, and spaces around the 7.
  auto got = ParseConfig("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
                         doc(rule("<Prefix></Prefix><Status>Enabled</Status>" + abortAfter(" 7 ")) +
                             rule("<ID>b</ID><Status>Disabled</Status>" + abortAfter("4611686018427387904"))));
  ASSERT_TRUE(got) << got.error().Message();
  // The encoder's own order and the trimmed number are expected here, with an empty ID and Prefix
  // written out.
  EXPECT_EQ(got->XML(),
            doc(rule("<ID></ID><Status>Enabled</Status><Prefix></Prefix>" + abortAfter("7")) +
                rule("<ID>b</ID><Status>Disabled</Status><Prefix></Prefix>" + abortAfter("4611686018427387904"))));
  // Unlike the XML, the JSON drops the empty ID and Prefix, and 2^62 must come out as plain
  // integer digits.
  EXPECT_EQ(got->JSON(),
            "{\"Rules\":[{\"Status\":\"Enabled\",\"AbortIncompleteMultipartUpload\":{\"DaysAfterInitiation\":7}},"
            "{\"ID\":\"b\",\"Status\":\"Disabled\",\"AbortIncompleteMultipartUpload\":"
            "{\"DaysAfterInitiation\":4611686018427387904}}]}");
  auto back = ConfigFromJSON(got->JSON());
  ASSERT_TRUE(back);
  // Equality covers each field of each rule, so keys left out of the JSON must come back as the
  // same empty values.
  EXPECT_EQ(*back, *got);
  auto again = ParseConfig(got->XML());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
}

}  // namespace
}  // namespace vorerero::lifecycle
