/*
 * Drives the event-driven-policy handlers against stub entry points, and the administrator-only
 * handlers with a signer who is not an administrator. The fixture's stubs log each call in calls_
 * and answer with the current reply_ and code_, so a test sets those members, sends a signed
 * request and then checks the response and the log. iam_.allow decides whether the permission
 * check passes, and iam_.lastIAM shows which action was asked for. Handlers are called directly as
 * member pointers, so path variables have to be supplied with the request.
 */
#include <gtest/gtest.h>

#include "cmd/bridge/admin/admin_api_fixture.h"

namespace vorerero::bridge::admin {
namespace {

using testing::errorBody;

// The five entry points over a fixed outcome.
class EDPEndpointsTest : public testing::AdminEndpointsTest {
 protected:
  // The stubs capture this and read reply_ and code_ when they are called, so a test can change
  // the outcome between two requests without installing them again.
  EDPEndpointsTest() {
    auto op = [this](const char* name) {
      return [this, name](const Context&, http::ResponseWriter&, http::Request& r) {
        // The log entry is the stub's name, a space and the id path variable, as in "get p1".
        // Without an id the trailing space remains.
        calls_.push_back(std::string(name) + " " + (r.Vars.contains("id") ? r.Vars.at("id") : ""));
        return std::pair<nlohmann::ordered_json, int>{reply_, code_};
      };
    };
    services_.edp.CreatePolicy = op("create");
    services_.edp.UpdatePolicy = op("update");
    services_.edp.GetPolicy = op("get");
    services_.edp.ListPolicies = op("list");
    // Delete has its own stub because its entry point returns only a code. It logs no id.
    services_.edp.DeletePolicy = [this](const Context&, http::ResponseWriter&, http::Request&) {
      calls_.push_back("delete");
      return code_;
    };
    // Only code 3 has a row. Other nonzero codes exercise the fallback for a code missing from the
    // table.
    services_.edp.ErrorCode = [](int code) -> std::optional<edpErrorRow> {
      if (code == 3) return edpErrorRow{.status = 404, .code = "NoSuchPolicy", .message = "The policy <x> is unknown"};
      return std::nullopt;
    };
  }

  nlohmann::ordered_json reply_ = {{"id", "p1"}, {"name", "scan"}};
  int code_ = 0;
  std::vector<std::string> calls_;
};

// Runs the five handlers with one successful outcome, so the differences left are the action asked
// of IAM, the status and whether a body is sent.
TEST_F(EDPEndpointsTest, EachEndpointByItsActionAndStatus) {
  struct Case {
    Method m;
    const char* action;
    int status;
  };
  const Case cases[] = {
      {&vorereroHandlers::CreateEventDrivenPolicyHandler, "edp:CreateEventDrivenPolicy", 201},
      {&vorereroHandlers::UpdateEventDrivenPolicyHandler, "edp:UpdateEventDrivenPolicy", 200},
      {&vorereroHandlers::GetEventDrivenPolicyHandler, "edp:GetEventDrivenPolicy", 200},
      {&vorereroHandlers::ListEventDrivenPoliciesHandler, "edp:ListEventDrivenPolicies", 200},
      {&vorereroHandlers::DeleteEventDrivenPolicyHandler, "edp:DeleteEventDrivenPolicy", 204},
  };
  for (const auto& c : cases) {
    // The same GET request serves all the cases: the handler is chosen by member pointer, so
    // method and path do not select it.
    auto w =
        call(c.m, signedRequest(testing::kUserKey, testing::kUserSecret, "GET", "/edp", std::nullopt, {{"id", "p1"}}));
    EXPECT_EQ(w.Code, c.status) << c.action;
    EXPECT_EQ(iam_.lastIAM->Action, c.action);
    // The 204 of delete must come with an empty body, while the others return reply_ with its keys
    // in insertion order and a closing newline.
    EXPECT_EQ(w.Body, c.status == 204 ? "" : "{\"id\":\"p1\",\"name\":\"scan\"}\n") << c.action;
    EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Content-Type"), "application/json");
  }
  // One entry per case in table order shows that each handler reached its own entry point exactly
  // once.
  EXPECT_EQ(calls_, (std::vector<std::string>{"create p1", "update p1", "get p1", "list p1", "delete"}));
}

// Two error formats meet in these endpoints: a failed permission check is answered in XML, and an
// error code from the service in JSON.
TEST_F(EDPEndpointsTest, RefusalIsXMLAndServiceErrorsAreJSON) {
  iam_.allow = false;
  auto denied = call(&vorereroHandlers::CreateEventDrivenPolicyHandler,
                     signedRequest(testing::kUserKey, testing::kUserSecret, "POST", "/edp", "{}"));
  EXPECT_EQ(denied.Code, 403);
  EXPECT_EQ(http::HeaderGet(denied.SentHeaders, "Content-Type"), "application/xml");
  EXPECT_NE(denied.Body.find("<Code>AccessDenied</Code>"), std::string::npos) << denied.Body;
  // The refusal has to come before the service is asked, so the log is still empty.
  EXPECT_TRUE(calls_.empty());

  iam_.allow = true;
  code_ = 3;
  auto known = call(&vorereroHandlers::GetEventDrivenPolicyHandler,
                    signedRequest(testing::kUserKey, testing::kUserSecret, "GET", "/edp/policy/p1"));
  EXPECT_EQ(known.Code, 404);
  EXPECT_EQ(known.Body, "{\"error\":\"The policy \\u003cx\\u003e is unknown\",\"code\":\"NoSuchPolicy\"}\n");
  // 99 has no row in the stub's table, so both the record path and the delete path must fall back
  // to the 500 failure row.
  code_ = 99;
  const std::string failure =
      errorBody("The request processing has failed because of an unknown error", "ServiceFailure");
  for (Method m :
       {&vorereroHandlers::ListEventDrivenPoliciesHandler, &vorereroHandlers::DeleteEventDrivenPolicyHandler}) {
    auto unknown = call(m, signedRequest(testing::kUserKey, testing::kUserSecret, "GET", "/edp"));
    EXPECT_EQ(unknown.Code, 500);
    EXPECT_EQ(unknown.Body, failure);
  }
}

TEST_F(EDPEndpointsTest, WithoutTheServiceTheEndpointsAreNotImplemented) {
  // Assigning an empty edpService clears all of its functions. For delete this also covers the
  // handler's own wrapper, which must stay empty when DeletePolicy is.
  services_.edp = {};
  auto w = call(&vorereroHandlers::DeleteEventDrivenPolicyHandler,
                signedRequest(testing::kUserKey, testing::kUserSecret, "DELETE", "/edp/policy/p1"));
  EXPECT_EQ(w.Code, 501);
}

// Every endpoint behind the administrator check refuses another signer
// before it reads its body or asks the facade.
TEST_F(EDPEndpointsTest, AdministratorEndpointsRefuseOtherUsers) {
  const Method methods[] = {
      &vorereroHandlers::CreateBackendHandler,
      &vorereroHandlers::ReadBackendHandler,
      &vorereroHandlers::DeleteBackendHandler,
      &vorereroHandlers::ListBackingBuckets,
      &vorereroHandlers::ReadEncryptionConfigHandler,
      &vorereroHandlers::UpdateEncryptionConfigHandler,
      &vorereroHandlers::ListKMSConfigsHandler,
      &vorereroHandlers::CreateKMSConfigHandler,
      &vorereroHandlers::ReadKMSConfigHandler,
      &vorereroHandlers::DeleteKMSConfigHandler,
      &vorereroHandlers::CreateKMSKeyHandler,
      &vorereroHandlers::DeleteKMSKeyHandler,
      &vorereroHandlers::CreateRegionHandler,
      &vorereroHandlers::SetDefaultRegionHandler,
      &vorereroHandlers::UpdateRegionHandler,
      &vorereroHandlers::DeleteRegionHandler,
      &vorereroHandlers::ListSyncHandler,
      &vorereroHandlers::CreateSyncHandler,
      &vorereroHandlers::ReadSyncHandler,
      &vorereroHandlers::ListVirtualBucketsHandler,
      &vorereroHandlers::ReadVirtualBucketHandler,
      &vorereroHandlers::UpdateVirtualBucketHandler,
      &vorereroHandlers::DeleteVirtualBucketHandler,
      &vorereroHandlers::ReadVirtualBucketObjectsHandler,
  };
  // One map holds the path variables of all the listed endpoints, so the same request shape fits
  // every method.
  const std::map<std::string, std::string> vars = {{"backendID", "6f1c2a8e-1d3b-4c5e-8f70-1a2b3c4d5e6f"},
                                                   {"kmsName", "own"},
                                                   {"vregion", "east"},
                                                   {"vbucket", "photos"},
                                                   {"bucketID", "photos"}};
  for (Method m : methods) {
    auto r = signedRequest(testing::kUserKey, testing::kUserSecret, "PUT", "/x", std::nullopt, vars);
    // The request announces two bytes of body, so a handler that read its input before checking
    // the caller would reach for the body object set below.
    r.ContentLength = 2;
    r.Body = std::make_shared<testing::untouchedBody>();
    auto w = call(m, std::move(r));
    EXPECT_EQ(w.Code, 403);
    EXPECT_EQ(w.Body, errorBody("Admin user required", "AdminRequiredError"));
  }
  // Unsigned: the signature step answers first.
  auto anonymous = call(&vorereroHandlers::ListVirtualBucketsHandler,
                        cmd::testing::fromClient(cmd::testing::clientRequest("GET", "http://127.0.0.1:9000/x")));
  // The status is 403 here as well, so the body is what tells the two refusals apart: a missing
  // signature gives AccessDenied, a signed user without admin rights gives AdminRequiredError.
  EXPECT_EQ(anonymous.Code, 403);
  EXPECT_EQ(anonymous.Body, errorBody("Access Denied.", "AccessDenied"));
}

}  // namespace
}  // namespace vorerero::bridge::admin
