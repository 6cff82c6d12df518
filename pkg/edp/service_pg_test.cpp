// The service's start, entry points and stop, on a migrated database and
// the stand-in extraction server. The process has one policy system, so the
// life cycle runs in one test, in order.
#include <gtest/gtest.h>

#include "pkg/base/testing/error_matchers.h"
#include "pkg/edp/service.h"
#include "pkg/edp/testing/fake_tika.h"
#include "pkg/pdb/testing/scoped_database.h"

namespace vorerero::edp {
namespace {

// The default of -2 means "declare the real length", which leaves -1 free for a request without a
// known length. Without a body the length is 0 and Body stays null.
http::Request request(std::optional<std::string> body, int64_t declared = -2) {
  http::Request r;
  if (body) r.Body = std::make_shared<io::StringReader>(*body);
  r.ContentLength = declared != -2 ? declared : (body ? int64_t(body->size()) : 0);
  return r;
}

// The document travels as JSON text inside a JSON string, and dump() does the escaping. The
// arguments are spliced in as they are, so conditions and actions must already be JSON arrays.
std::string createBody(const std::string& id, const std::string& conditions, const std::string& actions) {
  const std::string document = R"({"id":")" + id +
                               R"(","name":"n","created-by":"admin","created-at":"2026-01-01T00:00:00Z",)"
                               R"("conditions":)" +
                               conditions + R"(,"actions":)" + actions + "}";
  return nlohmann::json{{"document", document}, {"description", "d"}}.dump();
}

class PolicyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCOPED_DATABASE_REQUIRE(database_);
    db_ = pdb::DB(database_.NewPool(4), pdb::Flavor::kPostgres, pdb::Pool());
  }
  // Runs before the members are destroyed, so the pool is closed while the scoped database still
  // exists.
  void TearDown() override { db_.Close(); }

  // The codes of the five entry points for one request each.
  std::vector<ErrorCode> allCodes() {
    // Each call gets a new request, because reading a body uses it up. The results are in the
    // order create, update, list, get, delete.
    auto r = request(createBody("x", "[]", "[]"));
    std::vector<ErrorCode> out{CreatePolicy(ctx_, r).second};
    r = request(createBody("x", "[]", "[]"));
    out.push_back(UpdatePolicy(ctx_, r).second);
    r = request("{}");
    out.push_back(ListPolicies(ctx_, r).second);
    r = request(std::nullopt);
    r.Vars["id"] = "x";
    out.push_back(GetPolicy(ctx_, r).second);
    out.push_back(DeletePolicy(ctx_, r));
    return out;
  }

  Context ctx_ = Context::Background();
  pdb::testing::ScopedDatabase database_{"t_edp_service_"};
  pdb::DB db_;
  testing::FakeTika tika_;
};

TEST_F(PolicyServiceTest, StartEntryPointsAndStop) {
  const std::vector<ErrorCode> inactive(5, code::kNotActive);
  // No system has been published yet, so this covers the null pointer; the same check after the
  // stop covers a published system whose flag is off.
  EXPECT_EQ(allCodes(), inactive) << "before a start";
  EXPECT_FALSE(activeSystem());

  // Failed starts publish nothing.
  EXPECT_FALSE(systemStart(ctx_, db_, nullptr, "").Message().empty());
  EXPECT_FALSE(systemStart(ctx_, db_, nullptr, "http://127.0.0.1:1").Message().empty());
  // Here the server can be reached but answers with an error status, unlike the start above, which
  // fails in transport.
  tika_.Config({{"version_status", 404}});
  EXPECT_EQ(systemStart(ctx_, db_, nullptr, tika_.URL()).Message(), "response code 404");
  // The server must answer normally again, so that the next failure can only come from the
  // database.
  tika_.Reset();
  // A separate handle is closed, which leaves db_ usable for the successful start below.
  pdb::DB closed(database_.NewPool(1), pdb::Flavor::kPostgres, pdb::Pool());
  closed.Close();
  EXPECT_EQ(systemStart(ctx_, closed, nullptr, tika_.URL()).Message(), "can not verify database connectivity");
  EXPECT_EQ(allCodes(), inactive);
  EXPECT_FALSE(activeSystem());

  ASSERT_OK(systemStart(ctx_, db_, nullptr, tika_.URL()));
  ASSERT_TRUE(activeSystem());

  // Request bodies.
  struct Case {
    const char* name;
    std::optional<std::string> body;
    int64_t declared;
    ErrorCode create, list;
  };
  // Each row gives the code for create and for list. kMalformedPolicyRequest means that the body
  // was refused; kMalformedPolicyDocument means that the body was read but its document, missing
  // or empty, did not parse. List ignores "document", so those rows succeed there. In the last row
  // 15 is the length of {"document":""}, so the garbage after it is never reached.
  const Case cases[] = {
      {"no body", std::nullopt, -2, code::kMissingRequestBody, code::kNone},
      {"chunked", "{}", -1, code::kMissingRequestBody, code::kMissingRequestBody},
      {"ends early", "{}", 10, code::kIncompleteBody, code::kIncompleteBody},
      {"declared above 1 MiB", "{}", (1 << 20) + 1, code::kMalformedPolicyRequest, code::kMalformedListPoliciesRequest},
      {"not JSON", "{", -2, code::kMalformedPolicyRequest, code::kMalformedListPoliciesRequest},
      {"an array", "[]", -2, code::kMalformedPolicyRequest, code::kMalformedListPoliciesRequest},
      {"document as an object", R"({"document":{}})", -2, code::kMalformedPolicyRequest, code::kNone},
      {"negative max-items", R"({"max-items":-1})", -2, code::kMalformedPolicyDocument,
       code::kMalformedListPoliciesRequest},
      {"empty document", R"({"document":""})", -2, code::kMalformedPolicyDocument, code::kNone},
      {"null", "null", -2, code::kMalformedPolicyDocument, code::kNone},
      {"bytes past the declared length are not read", R"({"document":""}garbage)", 15, code::kMalformedPolicyDocument,
       code::kNone},
  };
  for (const Case& c : cases) {
    http::Request create = request(c.body, c.declared), list = request(c.body, c.declared);
    EXPECT_EQ(CreatePolicy(ctx_, create).second, c.create) << c.name;
    EXPECT_EQ(ListPolicies(ctx_, list).second, c.list) << c.name;
  }
  // Without a route variable the id is refused before the store is asked.
  http::Request noID = request(std::nullopt);
  EXPECT_EQ(GetPolicy(ctx_, noID).second, code::kInvalidPolicyID);
  EXPECT_EQ(DeletePolicy(ctx_, noID), code::kInvalidPolicyID);

  // Evaluation through the started system: policies from the store, the
  // extraction by the server.
  auto r = request(createBody("pdf", R"([{"filetype-filter":{"filetype":["pdf"]}}])", R"([{"action":"encrypt"}])"));
  ASSERT_EQ(CreatePolicy(ctx_, r).second, 0);
  // This policy filters on content, so the evaluation needs the text of the object and not just
  // its type.
  r = request(createBody("secret", R"([{"filetype-filter":{"filetype":"Any"},"content-filter":["secret"]}])",
                         R"([{"action":"expire","arguments":{"days":1}}])"));
  ASSERT_EQ(CreatePolicy(ctx_, r).second, 0);
  // Held beyond the stop, to show below that an old handle stays valid but inactive.
  auto sys = activeSystem();
  ASSERT_OK(sys);
  io::StringReader in("%PDF-1.7\na secret");
  // 17 is the exact length of the content: nine bytes of header line and eight of "a secret".
  auto e = (*sys)->Evaluate(ctx_, "b", "x.pdf", 17, in);
  ASSERT_OK(e);
  // Both policies match in one evaluation: the first gives Encrypt, the second the expiry of one
  // day.
  EXPECT_TRUE(e->Encrypt);
  ASSERT_TRUE(e->ExpirationParams);
  EXPECT_EQ(e->ExpirationParams->Days, 1u);
  EXPECT_EQ(tika_.Requests().back()["path"], "/tika");

  systemStop();
  EXPECT_EQ(allCodes(), inactive) << "after the stop";
  EXPECT_FALSE(activeSystem());
  io::StringReader again("x");
  // Evaluate checks the flag itself, so a caller that took the system before the stop is refused
  // too.
  EXPECT_THAT((*sys)->Evaluate(ctx_, "b", "x.pdf", 1, again), vorerero::testing::IsError(ErrNotActive));
}

}  // namespace
}  // namespace vorerero::edp
