#include "pkg/lifecycle/config.h"

#include <gtest/gtest.h>

#include <string>

namespace vorerero::lifecycle {
namespace {

std::string rule(const std::string& body) { return "<Rule>" + body + "</Rule>"; }
std::string doc(const std::string& rules) {
  return "<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" + rules +
         "</LifecycleConfiguration>";
}
const std::string abort7 =
    "<ID>a</ID><Filter><Prefix>tmp/</Prefix></Filter><Status>Enabled</Status>"
    "<AbortIncompleteMultipartUpload><DaysAfterInitiation>7</DaysAfterInitiation></AbortIncompleteMultipartUpload>";

TEST(LifecycleParseConfig, AcceptsOnlyAbortRules) {
  struct Case {
    std::string name, document;
    bool ok;
    // Refused as an action the gateway does not carry out.
    bool otherAction = false;
  };
  const std::string abortAction =
      "<AbortIncompleteMultipartUpload><DaysAfterInitiation>1</DaysAfterInitiation></AbortIncompleteMultipartUpload>";
  const std::string abortOnly = "<Status>Disabled</Status>" + abortAction;
  std::string thousand, thousandAndOne;
  for (int i = 0; i < 1000; ++i) thousand += rule(abortOnly);
  thousandAndOne = thousand + rule(abortOnly);
  const Case cases[] = {
      {"one abort rule", doc(rule(abort7)), true},
      {"1000 rules", doc(thousand), true},
      {"1001 rules", doc(thousandAndOne), false},
      {"expiration action", doc(rule(abort7 + "<Expiration><Days>3</Days></Expiration>")), false, true},
      {"expiration instead of abort", doc(rule("<Status>Enabled</Status><Expiration><Days>3</Days></Expiration>")),
       false, true},
      {"transition", doc(rule(abort7 + "<Transition><Days>3</Days></Transition>")), false, true},
      {"noncurrent expiration",
       doc(rule(abort7 +
                "<NoncurrentVersionExpiration><NoncurrentDays>3</NoncurrentDays></NoncurrentVersionExpiration>")),
       false, true},
      {"unknown rule element", doc(rule(abort7 + "<Colour>red</Colour>")), false},
      {"no rule", doc(""), false},
      {"no status", doc(rule(abortAction)), false},
      {"status in lower case", doc(rule("<Status>enabled</Status>" + abortAction)), false},
      {"two abort actions", doc(rule(abortOnly + abortAction)), false},
      {"zero days",
       doc(rule("<Status>Enabled</Status><AbortIncompleteMultipartUpload><DaysAfterInitiation>0"
                "</DaysAfterInitiation></AbortIncompleteMultipartUpload>")),
       false},
      {"duplicate ids", doc(rule(abort7) + rule(abort7)), false},
      {"other root", "<Lifecycle>" + rule(abort7) + "</Lifecycle>", false},
      {"not XML", "expire everything", false},
      {"doctype", "<!DOCTYPE x [<!ENTITY a \"b\">]>" + doc(rule(abort7)), false},
  };
  for (const Case& c : cases) {
    auto got = ParseConfig(c.document);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().Message());
    if (!got) {
      EXPECT_EQ(errors::Is(got.error(), ErrActionNotImplemented), c.otherAction) << c.name;
    }
  }
}

TEST(LifecycleParseConfig, KeepsTheRulesWithoutTheDeclaration) {
  auto got = ParseConfig("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doc(rule(abort7)));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->XML, doc(rule(abort7)));
}

}  // namespace
}  // namespace vorerero::lifecycle
