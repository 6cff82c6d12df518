/*
 * Drives the backend endpoints by calling the handler methods directly with signed requests,
 * without a router, so path variables are passed in by hand. The fixture's bridge holds its
 * backends in a plain list and returns the errors a test sets on it, while credentials live in an
 * in-memory secrets storage that the handlers reach through services_. Most checks compare the
 * status and the exact body, so key order and the closing newline are part of what is tested.
 * Creating a backend through this bridge does not fill the secrets storage; a test that reads
 * credentials back stores them first.
 */
#include <gtest/gtest.h>

#include "cmd/bridge/admin/admin_api_fixture.h"
#include "cmd/bridge/admin/api_reply.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::bridge::admin {
namespace {

using testing::errorBody;
using testing::kInternalError;

// A fixed id lets the expected bodies be written out in full. It has to be a valid UUID, since
// backend() dereferences the parse result unchecked.
constexpr std::string_view kBackendID = "6f1c2a8e-1d3b-4c5e-8f70-1a2b3c4d5e6f";

class BackendEndpointsTest : public testing::AdminEndpointsTest {
 protected:
  BackendEndpointsTest() {
    // The lambda captures this and looks at store_ when it is called, so a test can set store_ to
    // null later to make the storage unavailable. Ids other than "default" fail in the same way.
    services_.secretsStorage = [this](const std::string& id) -> Result<std::shared_ptr<secrets::SecretsStorage>> {
      if (id != "default" || !store_) return Unexpected(errors::New("secrets storage not found"));
      return store_;
    };
  }

  // A moto-like backend with one simple region and one replication region.
  conf::Backend backend() {
    // The map runs from upstream to virtual region, so the views show it reversed, as
    // "east":"us-east-1".
    conf::Backend b = conf::NewBackend("moto", "http://127.0.0.1:5000", "V4", {{"us-east-1", "east"}});
    b.ID = *UUID::Parse(kBackendID);
    b.ProjectID = "p";
    auto replica = std::make_shared<conf::VirtualRegion>();
    replica->Name = "replicated";
    // 1+1 shards make this region composite, so regionMap must leave "replicated" out of the
    // replies.
    replica->DataShards = 1;
    replica->ParityShards = 1;
    // front() exists because NewBackend was given one region above.
    b.UpstreamRegions.front()->VirtualRegions.push_back(replica);
    return b;
  }

  // WriteBackendCreds returns an Error that is false on success. A failed ASSERT here ends this
  // helper but not the calling test.
  void storeCreds(const conf::Backend& b, const secrets::BackendCreds& creds) {
    ASSERT_FALSE(store_->WriteBackendCreds(Context::Background(), b.ID, creds));
  }

  std::shared_ptr<secrets::SecretsStorage> store_ = secrets::NewMemoryStorage();
};

TEST_F(BackendEndpointsTest, CreateRefusals) {
  struct Case {
    const char* name;
    // nullopt sends no body at all, while "" sends an empty one; both must end in 411.
    std::optional<std::string> body;
    int status;
    std::string reply;
  };
  const std::string invalid =
      errorBody("Not able to create a backend from the provided data in the request", "InvalidBackendData");
  // The expected replies follow the handler's order of checks: length first (411), then the shape
  // of the JSON (malformed), then the protocol (invalid data). The bodies without an endpoint
  // still reach the protocol check, which shows that an absent member is not malformed.
  const Case cases[] = {
      {"no body", std::nullopt, 411,
       errorBody("You must provide the Content-Length HTTP header.", "MissingContentLength")},
      {"empty body", "", 411, errorBody("You must provide the Content-Length HTTP header.", "MissingContentLength")},
      {"protocol S3", R"({"name":"b","endpoint":"http://127.0.0.1:5000","protocol":"S3"})", 400, invalid},
      {"protocol in lower case", R"({"name":"b","protocol":"v4"})", 400, invalid},
      {"no protocol", R"({"name":"b"})", 400, invalid},
      {"malformed", R"({"name":)", 400, testing::kMalformedJSON},
      {"name of the wrong type", R"({"name":5,"protocol":"V4"})", 400, testing::kMalformedJSON},
      {"regions not a list", R"({"name":"b","protocol":"V4","regions":{"region":"x"}})", 400, testing::kMalformedJSON},
      {"unpadded key file", R"({"name":"b","protocol":"google","keyFile":"e30"})", 400, testing::kMalformedJSON},
  };
  for (const auto& c : cases) {
    auto w = call(&vorereroHandlers::CreateBackendHandler, admin("POST", "/backends", c.body));
    EXPECT_EQ(w.Code, c.status) << c.name;
    EXPECT_EQ(w.Body, c.reply) << c.name;
  }
  // None of the refused requests may have reached the bridge.
  EXPECT_TRUE(bridge_->backends.empty());
}

TEST_F(BackendEndpointsTest, CreateAnswersTheStoreRefusalAndOtherFailures) {
  const std::string body = R"({"name":"b","endpoint":"file:///x","protocol":"fs"})";
  // A direct change error is the client's to correct: it comes back as 400 with its own message.
  bridge_->addBackendErr = testing::changeError("new filesystem backends cannot be added");
  auto refused = call(&vorereroHandlers::CreateBackendHandler, admin("POST", "/backends", body));
  EXPECT_EQ(refused.Code, 400);
  EXPECT_EQ(refused.Body, errorBody("new filesystem backends cannot be added", "BridgeConfigChangeError"));
  // A change error wrapped by something else is no refusal of the change.
  bridge_->addBackendErr = errors::Errorf("outer: {}", testing::changeError("inner"));
  auto wrapped = call(&vorereroHandlers::CreateBackendHandler, admin("POST", "/backends", body));
  EXPECT_EQ(wrapped.Code, 500);
  EXPECT_EQ(wrapped.Body, kInternalError);
}

TEST_F(BackendEndpointsTest, CreateRepliesWithTheShortViewAndReadFillsIt) {
  const std::string keyFile = R"({"type":"service_account"})";
  // Doubled braces are literal ones for fmt. The body repeats region r1 to show that the last
  // entry wins, and carries an unknown key that must be ignored.
  const std::string body = fmt::format(
      R"({{"name":"moto","endpoint":"http://127.0.0.1:5000","protocol":"awsV4","accessKey":"AK","secretKey":"SK",)"
      R"("keyFile":"{}","regions":[{{"region":"r1","virtualRegion":"a"}},{{"region":"r1","virtualRegion":"b"}},)"
      R"({{"region":"r0","virtualRegion":"z"}}],"unknownKey":[1]}})",
      encoding::Base64Encode(keyFile));
  auto w = call(&vorereroHandlers::CreateBackendHandler, admin("POST", "/backends", body));
  ASSERT_EQ(w.Code, 201) << w.Body;
  ASSERT_EQ(bridge_->backends.size(), 1u);
  const conf::Backend& stored = bridge_->backends.front();
  // The bridge receives the decoded key file, not the base64 text of the body.
  EXPECT_EQ(bridge_->addedKeyFile, keyFile);
  EXPECT_EQ(stored.Protocol, "awsV4");
  // A repeated region keeps its last virtual region; keys come sorted.
  EXPECT_EQ(w.Body, fmt::format(R"({{"provider":"unknown","id":"{}","name":"moto","endpoint":"","protocol":"",)"
                                R"("projectID":"","accessKey":"","keyFileHash":"","regions":{{"b":"r1","z":"r0"}}}})"
                                "\n",
                                stored.ID.String()));

  // No key file is stored here, so the read below has to report the hash of empty content even
  // though the create request carried one.
  storeCreds(stored, {.AccessKey = "AK", .SecretKey = "SK"});
  // The handler takes the id from the variables in the last argument; the path is not parsed for
  // it.
  auto read = call(&vorereroHandlers::ReadBackendHandler,
                   admin("GET", "/backends/" + stored.ID.String(), std::nullopt, {{"backendID", stored.ID.String()}}));
  ASSERT_EQ(read.Code, 200) << read.Body;
  auto j = nlohmann::json::parse(read.Body);
  // Endpoint and access key were empty in the create reply and are filled in by the read.
  EXPECT_EQ(j["endpoint"], "http://127.0.0.1:5000");
  EXPECT_EQ(j["accessKey"], "AK");
  EXPECT_EQ(j["keyFileHash"], encoding::HexEncode(digest::SHA256("")));
  EXPECT_EQ(read.Body.find("SK"), std::string::npos) << "the secret key is never shown";
}

TEST_F(BackendEndpointsTest, ReadListAndBucketsByID) {
  conf::Backend b = backend();
  bridge_->backends.push_back(b);
  storeCreds(b, {.AccessKey = "AK", .SecretKey = "SK"});

  auto list = call(&vorereroHandlers::ListBackendsHandler, admin("GET", "/backends"));
  ASSERT_EQ(list.Code, 200);
  // The whole body is compared, which also proves that the 1+1 region is absent and that the
  // secret key is not shown.
  EXPECT_EQ(list.Body,
            fmt::format(R"([{{"provider":"unknown","id":"{}","name":"moto","endpoint":"http://127.0.0.1:5000",)"
                        R"("protocol":"V4","projectID":"p","accessKey":"AK","keyFileHash":"{}",)"
                        R"("regions":{{"east":"us-east-1"}}}}])"
                        "\n",
                        kBackendID, encoding::HexEncode(digest::SHA256(""))));

  // One bad id is sent to three endpoints, whose answers differ: read and buckets are the expected
  // statuses of those two, both with an empty body.
  struct Case {
    const char* name;
    std::string id;
    int read, buckets;
    std::string deleted;  // body of the delete
    int deleteStatus;
  };
  // The first three ids do not parse as UUIDs and get a bare 400 throughout. The last one parses
  // but is unknown: 404 from read, 400 from buckets, and 404 with an error record from delete.
  const Case cases[] = {
      {"not a UUID", "not-a-uuid", 400, 400, "", 400},
      {"the path cut at %2F", "6f1c2a8e", 400, 400, "", 400},
      {"not UTF-8", "\xff", 400, 400, "", 400},
      {"unknown", "00000000-0000-4000-8000-000000000000", 404, 400,
       errorBody("backend not found", "RemoveBackendError"), 404},
  };
  for (const auto& c : cases) {
    const std::map<std::string, std::string> vars = {{"backendID", c.id}};
    auto read = call(&vorereroHandlers::ReadBackendHandler, admin("GET", "/backends/x", std::nullopt, vars));
    EXPECT_EQ(read.Code, c.read) << c.name;
    EXPECT_EQ(read.Body, "") << c.name;
    auto buckets = call(&vorereroHandlers::ListBackingBuckets, admin("GET", "/backends/x/buckets", std::nullopt, vars));
    EXPECT_EQ(buckets.Code, c.buckets) << c.name;
    EXPECT_EQ(buckets.Body, "") << c.name;
    auto del = call(&vorereroHandlers::DeleteBackendHandler, admin("DELETE", "/backends/x", std::nullopt, vars));
    EXPECT_EQ(del.Code, c.deleteStatus) << c.name;
    EXPECT_EQ(del.Body, c.deleted) << c.name;
  }
  // No id in the table may have led to a backend being retired.
  EXPECT_TRUE(bridge_->retired.empty());
}

// The backend is added without storing credentials, so viewOf fails and the list turns into a 500
// instead of leaving that backend out. With no backends the reply is an empty array.
TEST_F(BackendEndpointsTest, ListFailsWholeWhenOneBackendHasNoCredentials) {
  bridge_->backends.push_back(backend());
  auto w = call(&vorereroHandlers::ListBackendsHandler, admin("GET", "/backends"));
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(w.Body, kInternalError);
  bridge_->backends.clear();
  auto none = call(&vorereroHandlers::ListBackendsHandler, admin("GET", "/backends"));
  EXPECT_EQ(none.Code, 200);
  EXPECT_EQ(none.Body, "[]\n");
}

// A user who is not the administrator may list when the policy allows it, and the recorded action
// shows which permission was asked for. Turning allow off must change the same request into a 403.
TEST_F(BackendEndpointsTest, ListGoesByPolicyAction) {
  bridge_->backends.clear();
  auto user = call(&vorereroHandlers::ListBackendsHandler,
                   signedRequest(testing::kUserKey, testing::kUserSecret, "GET", "/backends"));
  EXPECT_EQ(user.Code, 200);
  ASSERT_TRUE(iam_.lastIAM);
  EXPECT_EQ(iam_.lastIAM->Action, "vorerero:ListBackends");
  iam_.allow = false;
  auto denied = call(&vorereroHandlers::ListBackendsHandler,
                     signedRequest(testing::kUserKey, testing::kUserSecret, "GET", "/backends"));
  EXPECT_EQ(denied.Code, 403);
  EXPECT_EQ(denied.Body, errorBody("Access Denied.", "AccessDenied"));
  EXPECT_EQ(http::HeaderGet(denied.SentHeaders, "Content-Type"), "application/json");
}

TEST_F(BackendEndpointsTest, DeleteRefusalsAndCredentialRemoval) {
  conf::Backend b = backend();
  bridge_->backends.push_back(b);
  storeCreds(b, {.AccessKey = "AK", .SecretKey = "SK"});
  const std::map<std::string, std::string> vars = {{"backendID", std::string(kBackendID)}};
  struct Case {
    Error err;
    int status;
    std::string body;
  };
  // The causes are wrapped as a bridge would report them, so the handler has to find them through
  // the wrapping and still reply with the full outer message.
  const Error inUse = errors::Errorf("backend {} cannot be removed: {}", kBackendID, conf::ErrVirtualRegionInUse);
  const Error isDefault = errors::Errorf("backend x cannot be removed: {}", conf::ErrVirtualRegionIsDefault);
  const Error composite = errors::Errorf("backend x cannot be removed: {}", conf::ErrCompositeVirtualRegionFound);
  const Error gone = errors::Errorf("backend x cannot be removed: {}", conf::ErrBackendNotFound);
  // Refusals that depend on the regions give 400, a backend already gone gives 404, and an
  // unrelated error gives a 500 that hides its text.
  const Case cases[] = {
      {inUse, 400, errorBody(inUse.Message(), "RemoveBackendError")},
      {isDefault, 400, errorBody(isDefault.Message(), "RemoveBackendError")},
      {composite, 400, errorBody(composite.Message(), "RemoveBackendError")},
      {gone, 404, errorBody(gone.Message(), "RemoveBackendError")},
      {errors::New("database down"), 500, kInternalError},
  };
  for (const auto& c : cases) {
    bridge_->retireErr = c.err;
    auto w = call(&vorereroHandlers::DeleteBackendHandler, admin("DELETE", "/backends/x", std::nullopt, vars));
    EXPECT_EQ(w.Code, c.status) << c.err.Message();
    EXPECT_EQ(w.Body, c.body) << c.err.Message();
  }
  // Checked after all the refusals and before the successful delete, as that one removes the
  // credentials.
  ASSERT_TRUE(store_->ReadBackendCreds(Context::Background(), b.ID)) << "a refused delete keeps the credentials";

  // An empty Error means success, so the same request now goes through.
  bridge_->retireErr = {};
  auto w = call(&vorereroHandlers::DeleteBackendHandler, admin("DELETE", "/backends/x", std::nullopt, vars));
  EXPECT_EQ(w.Code, 204);
  EXPECT_EQ(w.Body, "");
  EXPECT_EQ(bridge_->retired, std::vector<UUID>{b.ID});
  EXPECT_FALSE(store_->ReadBackendCreds(Context::Background(), b.ID));

  // Credentials that cannot be deleted do not change the answer.
  store_ = nullptr;
  // The bridge still finds the backend after retiring it, so the second delete gets as far as the
  // missing storage and must answer 204 all the same.
  auto again = call(&vorereroHandlers::DeleteBackendHandler, admin("DELETE", "/backends/x", std::nullopt, vars));
  EXPECT_EQ(again.Code, 204);
}

// The listing endpoint is left out because it goes by policy. The variables hold a well-formed id,
// so the 403 comes from the administrator check and not from the id; one POST request serves all
// four, as the handlers are called directly.
TEST_F(BackendEndpointsTest, AdministratorOnly) {
  const Method methods[] = {&vorereroHandlers::CreateBackendHandler, &vorereroHandlers::ReadBackendHandler,
                            &vorereroHandlers::DeleteBackendHandler, &vorereroHandlers::ListBackingBuckets};
  for (Method m : methods) {
    auto w = call(m, signedRequest(testing::kUserKey, testing::kUserSecret, "POST", "/backends", "{}",
                                   {{"backendID", std::string(kBackendID)}}));
    EXPECT_EQ(w.Code, 403);
    EXPECT_EQ(w.Body, errorBody("Admin user required", "AdminRequiredError"));
  }
}

}  // namespace
}  // namespace vorerero::bridge::admin
