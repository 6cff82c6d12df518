/*
 * Exercises the backend client factory and its helpers: reading credentials, choosing and caching
 * a client, splitting endpoints, naming default regions and locating filesystem buckets. The
 * factory tests share a pattern: credentials go into the fixture's secrets store under the
 * backend's ID, newBackendClient is called, and the cache is then read with a key spelled out by
 * hand. Those literal keys pin the key format, so a change to it must be made here too. Pointer
 * comparisons tell a shared client from a per-call copy. Calls that return an error are checked
 * with EXPECT_FALSE for success.
 */
#include "cmd/bridge/router/backend.h"

#include <gtest/gtest.h>

#include <thread>

#include "cmd/bridge/router/testing/routing_fixture.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/b2/b2_objects.h"
#include "cmd/gateway/b2/testing/fake_b2.h"
#include "cmd/gateway/gcs/gcs_gateway.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::bridge::router {
namespace {

using testing::RoutingTest;

class BackendClientTest : public RoutingTest {};

TEST_F(BackendClientTest, CredentialsComeFromTheBackendsSecretsStorage) {
  auto s = fsBackend();
  auto creds = backendCredential(env_, ctx_, s.backend);
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->AccessKey, "fs-key");
  EXPECT_EQ(creds->SecretKey, "fs-secret");

  // Only the storage ID changes, so the lookup must stop at the missing store and name it, before
  // any secret is read.
  conf::Backend elsewhere = s.backend;
  elsewhere.SecretsStorageID = "vault-1";
  auto missingStore = backendCredential(env_, ctx_, elsewhere);
  ASSERT_FALSE(missingStore);
  EXPECT_EQ(missingStore.error().Message(), "secrets storage with id \"vault-1\" not found");

  // A fresh ID has no secret in the store. The message gains a prefix, yet errors::Is must still
  // find ErrSecretNotFound beneath it, as callers can then test for the cause without parsing
  // text.
  conf::Backend unknown = s.backend;
  unknown.ID = UUID::NewRandom();
  auto missingSecret = backendCredential(env_, ctx_, unknown);
  ASSERT_FALSE(missingSecret);
  EXPECT_TRUE(missingSecret.error().Message().starts_with("backend credentials read failed, err: "))
      << missingSecret.error().Message();
  EXPECT_TRUE(errors::Is(missingSecret.error(), secrets::ErrSecretNotFound));
}

TEST_F(BackendClientTest, CredentialsAreReadBeforeTheKindOfClientIsChosen) {
  backendClients clients(env_);
  // No credentials are written for this backend, so the secret error, rather than one about the
  // Google client or the empty region, shows which step comes first.
  conf::Backend google = testing::simpleBackend("g", "https://storage.googleapis.com", "google", "us", "g").backend;
  auto client = clients.newBackendClient(ctx_, google, "");
  ASSERT_FALSE(client);
  EXPECT_TRUE(errors::Is(client.error(), secrets::ErrSecretNotFound)) << client.error().Message();
}

TEST_F(BackendClientTest, GoogleBackendsShareOneCachedGatewayPerKeyFile) {
  const std::string keyFile = R"({"type":"service_account","project_id":"p","client_email":"e"})";
  backendClients clients(env_);
  // The protocol decides before the endpoint's provider.
  for (const std::string endpoint : {"https://storage.googleapis.com", "https://s3.amazonaws.com"}) {
    SCOPED_TRACE(endpoint);
    conf::Backend b = testing::simpleBackend("g", endpoint, "google", "us", "g").backend;
    ASSERT_FALSE(secrets_->WriteBackendJSON(ctx_, b.ID, keyFile));
    auto first = clients.newBackendClient(ctx_, b, "us");
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_NE(dynamic_cast<cmd::gcs::gcsGateway*>(first->get()), nullptr);
    // The key is made of the endpoint, a type segment and the hex SHA-1 of the key file. It has no
    // region, which is why the call with other-region below reaches the same entry.
    auto cached = clients.cache().Get(endpoint + "|6|" + encoding::HexEncode(digest::SHA1(keyFile)));
    ASSERT_TRUE(cached.second);
    auto second = clients.newBackendClient(ctx_, b, "other-region");
    ASSERT_TRUE(second);
    // Unlike the Azure, B2 and S3 clients, the Google gateway is handed out as the cached object
    // itself, so callers share one instance.
    EXPECT_EQ(second->get(), first->get());
    EXPECT_EQ(cached.first.get(), first->get());
  }
  conf::Backend broken = testing::simpleBackend("g", "https://storage.googleapis.com", "google", "us", "g").backend;
  // Other text hashes to another key, so the gateway cached above cannot answer and the key file
  // has to be parsed.
  ASSERT_FALSE(secrets_->WriteBackendJSON(ctx_, broken.ID, "{not json"));
  auto refused = clients.newBackendClient(ctx_, broken, "us");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("not valid JSON"), std::string::npos) << refused.error().Message();
}

TEST_F(BackendClientTest, AzureGatewaysAreCachedPerKeyAndCopiedPerCall) {
  // The endpoint's provider decides before a Swift protocol.
  auto s = testing::simpleBackend("az", "https://acct.blob.core.windows.net", "swiftV2", "r", "az");
  ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, s.backend.ID, {"acct", "a2V5"}));
  backendClients clients(env_);
  auto first = clients.newBackendClient(ctx_, s.backend, "r");
  ASSERT_TRUE(first) << first.error().Message();
  auto cached = clients.cache().Get("https://acct.blob.core.windows.net|acct|a2V5|r|6");
  ASSERT_TRUE(cached.second);
  auto second = clients.newBackendClient(ctx_, s.backend, "r");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second) << "every call gets its own copy";
  // The cached original is not handed out either; a caller that changes its copy leaves the entry
  // alone.
  EXPECT_NE(*first, cached.first);
  EXPECT_EQ(clients.cache().Get("https://acct.blob.core.windows.net|acct|a2V5|r|6").first, cached.first);
  // An empty region drops its whole segment: the key ends in a2V5|6, not in a2V5||6.
  ASSERT_TRUE(clients.newBackendClient(ctx_, s.backend, ""));
  EXPECT_TRUE(clients.cache().Get("https://acct.blob.core.windows.net|acct|a2V5|6").second);

  // The access key is part of the cache key, so these credentials miss the gateway cached above
  // and the refusal comes from a new build.
  ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, s.backend.ID, {"Not An Account", "a2V5"}));
  EXPECT_FALSE(clients.newBackendClient(ctx_, s.backend, "r"));
}

TEST_F(BackendClientTest, B2GatewaysAuthoriseAtTheEndpointAndAreCopiedPerCall) {
  cmd::b2::testing::FakeB2Server fake;
  ASSERT_EQ(fake.Start(), "");
  // The protocol is awsV4, yet the casts below expect b2Objects: the protocol alone does not
  // decide for the S3 client.
  auto s = testing::simpleBackend("b2", fake.Endpoint(), "awsV4", "us-west-b2", "b2");
  const auth::Credentials creds = cmd::b2::testing::FakeB2Server::Credentials();
  ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, s.backend.ID, {creds.AccessKey, creds.SecretKey}));
  backendClients clients(env_);
  auto first = clients.newBackendClient(ctx_, s.backend, "us-west-b2");
  ASSERT_TRUE(first) << first.error().Message();
  const std::string key = fake.Endpoint() + "|" + creds.AccessKey + "|" + creds.SecretKey + "|us-west-b2|6";
  auto cached = clients.cache().Get(key);
  ASSERT_TRUE(cached.second);
  auto second = clients.newBackendClient(ctx_, s.backend, "us-west-b2");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second) << "every call gets its own view";
  auto* a = dynamic_cast<cmd::b2::b2Objects*>(first->get());
  auto* b = dynamic_cast<cmd::b2::b2Objects*>(second->get());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The views are separate objects over one client state, so the second call needs no new
  // authorisation. The server's count of 1 confirms it, and has to be read before the wrong secret
  // further down triggers another attempt.
  EXPECT_EQ(a->client().State(), b->client().State()) << "views share one authorisation";
  EXPECT_EQ(fake.CallsOf("b2_authorize_account").size(), 1u);
  // Here a true result is the error wanted: the view reaches the server and reports the bucket as
  // absent.
  EXPECT_TRUE((*second)->HeadBucket(ctx_, "no-such-bucket"));

  ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, s.backend.ID, {creds.AccessKey, "wrong"}));
  EXPECT_FALSE(clients.newBackendClient(ctx_, s.backend, "us-west-b2"));
}

TEST_F(BackendClientTest, OneFilesystemStorePerRootEvenWhenCallersMissTogether) {
  auto s = fsBackend();
  backendClients clients(env_);
  constexpr int kCallers = 8;
  // Each thread writes only the slot of its own index, so the vector needs no lock as long as it
  // is not resized.
  std::vector<std::shared_ptr<cmd::ObjectLayer>> got(kCallers);
  {
    // The inner scope is needed: the jthread destructors join there, so all slots are written
    // before the loop below reads them. A failed call leaves its slot null, which that loop
    // reports.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto c = clients.newBackendClient(ctx_, s.backend, "local");
        if (c) got[i] = *c;
      });
    }
  }
  for (const auto& c : got) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, got.front()) << "a second store on the same root would crawl it for ever";
  }
  EXPECT_NE(dynamic_cast<vorereroFSObjects*>(got.front().get()), nullptr);
  // Other connection keys on the same root: another region name (the health
  // check asks with none), new credentials, another spelling of the root.
  conf::Backend trailing = s.backend;
  trailing.Endpoint += "/";
  ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, trailing.ID, {"fs-key", "fs-secret"}));
  std::vector<std::pair<std::string, std::shared_ptr<cmd::ObjectLayer>>> others;
  // ASSERT_TRUE returns from this lambda only, so after a failed call the test goes on and the
  // name is simply missing from others.
  auto add = [&](const std::string& name, const conf::Backend& b, const std::string& region) {
    auto c = clients.newBackendClient(ctx_, b, region);
    ASSERT_TRUE(c) << name << ": " << c.error().Message();
    others.emplace_back(name, *c);
  };
  add("no region name", s.backend, "");
  add("trailing slash", trailing, "local");
  // Rotation changes the credentials and with them the connection key, but the root is the same.
  // The store must therefore be shared by root and not just by key.
  ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, s.backend.ID, {"rotated", "secret2"}));
  add("rotated credentials", s.backend, "local");
  for (const auto& [name, layer] : others) EXPECT_EQ(layer, got.front()) << name << " built a second store";
}

TEST_F(BackendClientTest, S3ClientsAreCachedPerRegionNameAndCopiedPerCall) {
  auto s = testing::simpleBackend("s3", "http://127.0.0.1:9", "awsV4", "a", "s3");
  ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, s.backend.ID, {"AK", "SK"}));
  backendClients clients(env_);
  // The second "a" repeats a key already built; the empty name gets an entry of its own, with the
  // region segment left out.
  for (const std::string region : {"a", "b", "", "a"}) ASSERT_TRUE(clients.newBackendClient(ctx_, s.backend, region));

  auto a = clients.cache().GetSDKClient("http://127.0.0.1:9|AK|SK|a|6");
  auto b = clients.cache().GetSDKClient("http://127.0.0.1:9|AK|SK|b|6");
  auto none = clients.cache().GetSDKClient("http://127.0.0.1:9|AK|SK|6");
  ASSERT_TRUE(a.second && b.second && none.second);
  EXPECT_NE(a.first, b.first);
  EXPECT_NE(a.first, none.first);

  auto first = clients.newBackendClient(ctx_, s.backend, "a");
  auto second = clients.newBackendClient(ctx_, s.backend, "a");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second) << "every call gets its own client copy";
  // Handing out copies must not replace the cached client, so the entry is still the one read
  // before these two calls.
  EXPECT_EQ(clients.cache().GetSDKClient("http://127.0.0.1:9|AK|SK|a|6").first, a.first);

  // Only the protocol differs, and the last key segment moves from 6 to 7. Without that segment a
  // version-2 caller would be given the version-4 client.
  conf::Backend v2 = s.backend;
  v2.Protocol = "awsV2";
  ASSERT_TRUE(clients.newBackendClient(ctx_, v2, "a"));
  EXPECT_TRUE(clients.cache().GetSDKClient("http://127.0.0.1:9|AK|SK|a|7").second);
}

TEST(EndpointFormat, TakesTheHostOfAKnownScheme) {
  struct Case {
    std::string endpoint, host;
    bool secure, ok;
  };
  // For a file endpoint the host is the whole path with its leading slash, and it counts as not
  // secure. A known scheme with nothing after it is refused just like an unknown one.
  const Case cases[] = {
      {"https://s3.amazonaws.com", "s3.amazonaws.com", true, true},
      {"http://127.0.0.1:9000", "127.0.0.1:9000", false, true},
      {"file:///srv/data", "/srv/data", false, true},
      {"https://a/https://b", "a/https://", true, true},
      {"ftp://host", "", false, false},
      {"https://", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto got = endpointToClientSdkFormat(c.endpoint);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->first, c.host);
      EXPECT_EQ(got->second, c.secure);
    } else {
      EXPECT_EQ(got.error().Message(), "Unsupported endpoint format " + c.endpoint);
    }
  }
}

TEST(CreateClient, RefusesAnUnknownAuthenticationType) {
  auth::Credentials creds{.AccessKey = "k", .SecretKey = "s"};
  for (int type : {1, 2, 3, 5, 6, 7}) EXPECT_TRUE(createClient("http://127.0.0.1:9", creds, type)) << type;
  // 4 lies between accepted types, so a plain range check from 1 to 7 would let it through; 0 and
  // 8 are the values just outside.
  for (int type : {0, 4, 8}) {
    auto c = createClient("http://127.0.0.1:9", creds, type);
    ASSERT_FALSE(c) << type;
    EXPECT_EQ(c.error().Message(), "Unsupported authentication method");
  }
}

TEST(GetBackendDefaultRegion, TheSimpleRegionOverTheProvidersDefaultRegionNamesIt) {
  auto east = testing::simpleBackend("aws", "https://s3.amazonaws.com", "awsV4", "us-east-1", "east");
  auto west = testing::simpleBackend("aws", "https://s3.amazonaws.com", "awsV4", "eu-west-1", "west");
  conf::Backend b = east.backend;
  b.UpstreamRegions.push_back(west.backend.UpstreamRegions.front());
  // The backend has two simple regions, east over us-east-1 and west over eu-west-1. The one over
  // the provider's default, us-east-1, gives the name.
  EXPECT_EQ(getBackendDefaultRegion(b), "east");

  conf::Backend unknown = testing::simpleBackend("u", "https://example.com", "awsV4", "r1", "mine").backend;
  EXPECT_EQ(getBackendDefaultRegion(unknown), "mine") << "no default: the first simple region";

  // Without a simple region over it, the provider's own default stands;
  // "fs" has none.
  struct Case {
    const char* endpoint;
    const char* upstream;
    const char* want;
    const char* providerDefault;  // with no upstream regions at all
  };
  // The first two rows differ by one hyphen: Google's default is us-east1, so upstream us-east-1
  // does not match and the default stands, while us-east1 matches and gives "mine". With no
  // default, as for the file endpoint, the first simple region is used.
  const Case cases[] = {
      {"https://storage.googleapis.com", "us-east-1", "us-east1", "us-east1"},
      {"https://storage.googleapis.com", "us-east1", "mine", "us-east1"},
      {"https://s3.wasabisys.com", "eu-central-1", "us-east-1", "us-east-1"},
      {"file:///data", "local", "mine", ""},
  };
  for (const Case& c : cases) {
    conf::Backend b = testing::simpleBackend("b", c.endpoint, "awsV4", c.upstream, "mine").backend;
    EXPECT_EQ(getBackendDefaultRegion(b), c.want) << c.endpoint << " " << c.upstream;
    // With no regions left there is nothing to match, so only the provider's default, or an empty
    // string, can come back.
    b.UpstreamRegions.clear();
    EXPECT_EQ(getBackendDefaultRegion(b), c.providerDefault) << c.endpoint;
  }
}

class FSBackendTest : public RoutingTest {};

TEST_F(FSBackendTest, BucketLocationIsTheBackendsUpstreamRegion) {
  auto s = fsBackend();
  auto layer = NewTransferLoggingFSObjectLayer("local", root_.string(), env_.bridge);
  ASSERT_TRUE(layer) << layer.error().Message();
  auto location = (*layer)->GetBucketLocation(ctx_, "any");
  ASSERT_TRUE(location) << location.error().Message();
  EXPECT_EQ(*location, "local");

  // The layer was given a backend ID and the bridge, not a location. Removing the backend changes
  // the next answer of the same layer, which shows that the location is looked up per call.
  bridge_->removeBackend("local");
  auto gone = (*layer)->GetBucketLocation(ctx_, "any");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "backend with id: \"local\" could not be found: backend not found");
  EXPECT_TRUE(errors::Is(gone.error(), conf::ErrBackendNotFound));

  EXPECT_FALSE((*layer)->Shutdown(ctx_));
  EXPECT_FALSE((*layer)->Shutdown(ctx_)) << "a shared client may be shut down twice";
}

}  // namespace
}  // namespace vorerero::bridge::router
