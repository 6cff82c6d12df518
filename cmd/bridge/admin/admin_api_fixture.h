// A configuration facade held in memory, and signed admin requests, for
// the tests of the admin endpoints.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cmd/auth/auth_test_fixture.h"
#include "cmd/bridge/admin/handlers.h"
#include "cmd/bridge/change_error.h"
#include "cmd/bridge/testing/stub_bridge.h"
#include "pkg/conf/errors.h"
#include "pkg/http/testing/response_recorder.h"
#include "s3client/pkg/signer/signer.h"

namespace vorerero::bridge::admin::testing {

// The admin pair is the one IsAdminCredential accepts. The user pair is also handed to iam_ but
// fails that check, so it stands for a known caller who is no administrator.
inline constexpr std::string_view kAdminKey = "ADMINKEY01234567";
inline constexpr std::string_view kAdminSecret = "admin-secret-key";
inline constexpr std::string_view kUserKey = "USERKEY012345678";
inline constexpr std::string_view kUserSecret = "user-secret-key";

// Gives the exact text of an error reply: ordered_json keeps "error" ahead of "code", and the line
// feed is the one writeAPIResponse appends. dump() does not escape <, > and & as the reply does,
// so this fits messages without them.
inline std::string errorBody(std::string_view error, std::string_view code) {
  return nlohmann::ordered_json{{"error", error}, {"code", code}}.dump() + "\n";
}
inline const std::string kInternalError =
    errorBody("We encountered an internal error, please try again.", "InternalError");
inline const std::string kMalformedJSON =
    errorBody("The JSON you provided was not well-formed or did not validate against our published format.",
              "VorereroMalformedJSON");

// The record is the error itself, not wrapped in another, so ownChangeError finds it and the reply
// becomes a 400 with this message.
inline Error changeError(std::string message) {
  return bridgeConfigChangeError{.message = std::move(message), .field = "", .err = {}};
}

// A body reader that fails the test when it is read at all.
class untouchedBody final : public io::Reader {
 public:
  // ADD_FAILURE marks the test failed but lets it run on; the 0 returned then reads as the end of
  // the body, so a read loop stops.
  Result<size_t> Read(std::span<char>) override {
    ADD_FAILURE() << "the body was read";
    return size_t{0};
  }
};

// The facade's records in memory; each operation a test needs can be made
// to fail with an error of its choice.
class memoryBridge : public bridge::testing::StubBridge {
 public:
  // Both halves must match; the admin key with another secret is refused.
  bool IsAdminCredential(const auth::Credentials& c) override {
    return c.AccessKey == kAdminKey && c.SecretKey == kAdminSecret;
  }

  // Backends.
  std::vector<conf::Backend> backends;
  // An Error left empty means success. backendsErr affects GetBackends alone; the two single
  // lookups ignore it.
  Error addBackendErr, retireErr, backendsErr;
  std::vector<UUID> retired;
  std::string addedKeyFile;
  // On failure neither backends nor addedKeyFile changes. On success b is stored as it comes, with
  // no check for a duplicate name or ID, and addedKeyFile holds the latest call's value.
  Error AddBackend(const Context&, conf::Backend& b, const std::string&, const std::string&, const std::string& keyFile,
                   bool) override {
    if (addBackendErr) return addBackendErr;
    addedKeyFile = keyFile;
    backends.push_back(b);
    return {};
  }
  Result<conf::Backend> GetBackend(const Context&, const UUID& id) override {
    for (const auto& b : backends) {
      if (b.ID == id) return b;
    }
    return Unexpected(conf::ErrBackendNotFound);
  }
  Result<conf::Backend> GetBackendByName(const Context&, const std::string& name) override {
    for (const auto& b : backends) {
      if (b.Name == name) return b;
    }
    return Unexpected(conf::ErrBackendNotFound);
  }
  // Each entry is a fresh copy, so changing a returned backend leaves the stored one alone.
  Result<BackendList> GetBackends(const Context&) override {
    if (backendsErr) return Unexpected(backendsErr);
    BackendList out;
    for (const auto& b : backends) out.push_back(std::make_shared<conf::Backend>(b));
    return out;
  }
  // Only notes the ID: the backend stays in backends and can still be looked up, and an unknown ID
  // succeeds too.
  Error RetireBackend(const Context&, const UUID& id) override {
    if (retireErr) return retireErr;
    retired.push_back(id);
    return {};
  }

  // Regions.
  std::vector<std::shared_ptr<conf::VirtualRegion>> regions;
  Error regionErr;  // of every region change
  // One line per change, written before regionErr is looked at, so a call that is made to fail
  // still shows up here.
  std::vector<std::string> regionCalls;
  Result<RegionList> GetActiveRegionsNew(const Context&) override { return regions; }
  // Name "r1", upstreams "a" and "b", k 2, discard false and profile "p" are logged as "add r1 [a
  // b] 2 false p". Nothing is added to regions, so a test that looks the new region up must put it
  // there itself.
  Result<UUID> AddVirtualRegion(const Context&, const std::string& name, const std::vector<std::string>& upstreams,
                                int64_t k, bool discard, const std::string& profile) override {
    regionCalls.push_back(fmt::format("add {} [{}] {} {} {}", name, fmt::join(upstreams, " "), k, discard, profile));
    if (regionErr) return Unexpected(regionErr);
    // A fixed ID lets a test compare the whole reply; the constant is well formed, so the parse
    // result is dereferenced unchecked.
    return *UUID::Parse("0b5f6f0e-4a0b-4e53-9a8f-9c3a3c1f2d10");
  }
  Error SetDefaultRegion(const Context&, const std::string& name) override {
    regionCalls.push_back("default " + name);
    return regionErr;
  }
  Error UpdateRegion(const Context&, const std::string& backend, const std::string& upstream,
                     const std::string& newUpstream, const std::string& newName) override {
    regionCalls.push_back(fmt::format("update {} {} {} {}", backend, upstream, newUpstream, newName));
    return regionErr;
  }
  Error DeleteRegion(const Context&, const std::string& name) override {
    regionCalls.push_back("delete " + name);
    return regionErr;
  }
  Result<conf::VirtualRegion> GetVirtualRegionByName(const Context&, const std::string& name) override {
    for (const auto& r : regions) {
      if (r->Name == name) return *r;
    }
    return Unexpected(conf::ErrVirtualRegionNotFound);
  }
  // Compares text, so id must be spelled as String() writes it. A malformed id ends as not found
  // here, whereas GetBucketByIDInAnyState returns the parse error.
  Result<conf::VirtualRegion> GetVirtualRegionByID(const Context&, const std::string& id) override {
    for (const auto& r : regions) {
      if (r->ID.String() == id) return *r;
    }
    return Unexpected(conf::ErrVirtualRegionNotFound);
  }

  // Virtual buckets.
  std::vector<std::shared_ptr<conf::VirtualBucket>> buckets;
  Error encryptionErr, retireBucketErr, addUpstreamErr;
  // Failures of SetVirtualRegion, one per call in order (none past the end).
  std::vector<Error> setRegionErrs;
  // Shared by all bucket changes, so it also shows their order; like regionCalls, it includes the
  // calls that fail.
  std::vector<std::string> bucketCalls;
  Result<BucketList> GetBuckets(const Context&) override { return buckets; }
  Result<conf::VirtualBucket> GetBucketInAnyState(const Context&, const std::string& name) override {
    for (const auto& b : buckets) {
      if (b->Name == name) return *b;
    }
    return Unexpected(conf::ErrVirtualBucketNotFound);
  }
  Result<conf::VirtualBucket> GetBucketByIDInAnyState(const Context&, const std::string& id) override {
    // A malformed id returns here with the parse failure, before any bucket is compared.
    VORERERO_TRY(UUID parsed, UUID::Parse(id));
    for (const auto& b : buckets) {
      if (b->ID == parsed) return *b;
    }
    return Unexpected(conf::ErrVirtualBucketNotFound);
  }
  // Turning encryption on for "b1" logs "encryption b1 true". An unknown name changes nothing and
  // still succeeds.
  Error SetBucketEncryption(const Context&, const std::string& name, bool on) override {
    bucketCalls.push_back(fmt::format("encryption {} {}", name, on));
    if (encryptionErr) return encryptionErr;
    for (auto& b : buckets) {
      if (b->Name == name) b->EncryptionEnabled = on;
    }
    return {};
  }
  // The bucket stays in buckets whatever the outcome; a test sees the retirement in bucketCalls.
  Error RetireBucket(const Context&, const std::string& name) override {
    bucketCalls.push_back("retire " + name);
    return retireBucketErr;
  }
  Error AddUpstreamBuckets(const Context&, const conf::VirtualBucket& b, const conf::VirtualRegion& r) override {
    bucketCalls.push_back(fmt::format("upstream {} {}", b.Name, r.Name));
    return addUpstreamErr;
  }
  Error SetVirtualRegion(const Context&, conf::VirtualBucket b, conf::VirtualRegion r) override {
    bucketCalls.push_back(fmt::format("region {} {}", b.Name, r.Name));
    // Counts failed calls too, so entry i of setRegionErrs belongs to call i. With {Error{}, e}
    // the first call succeeds, the second returns e and the third succeeds again.
    const size_t call = setRegionCalls++;
    if (call < setRegionErrs.size() && setRegionErrs[call]) return setRegionErrs[call];
    for (auto& vb : buckets) {
      // Matched by ID, while the log line shows names. The region's ID and its object are replaced
      // together so that they agree; the object is a copy, so later edits in regions do not reach
      // the bucket.
      if (vb->ID == b.ID) {
        vb->VirtualRegionID = r.ID;
        vb->VirtualRegion = std::make_shared<conf::VirtualRegion>(r);
      }
    }
    return {};
  }

  // KMS providers.
  std::vector<KMSProvider> providers;
  Error kmsErr;  // of every KMS change
  Error providersErr;
  std::optional<std::string> defaultKMS;
  std::vector<std::string> kmsCalls;
  // Not found covers both an unset default and a default whose name is not in providers, which
  // SetDefaultKMS does not check.
  Result<KMSProvider> DefaultKMS(const Context&) override {
    if (providersErr) return Unexpected(providersErr);
    for (const auto& p : providers) {
      if (defaultKMS && p.Provider.Name == *defaultKMS) return p;
    }
    return Unexpected(conf::ErrDefaultKMSProviderNotFound);
  }
  Error SetDefaultKMS(const Context&, const std::string& name) override {
    kmsCalls.push_back("default " + name);
    if (kmsErr) return kmsErr;
    defaultKMS = name;
    return {};
  }
  Error AddKMSProvider(const Context&, const std::string& name, const std::string& keyID, const std::string& key,
                       const conf::KMSProviderMetadata& m, const std::vector<std::string>& creds) override {
    // Without Vault metadata a default VaultKMS fills the log line, so its layout is the same for
    // both kinds and vault=false tells them apart.
    const conf::VaultKMS v = m.Vault.value_or(conf::VaultKMS{});
    kmsCalls.push_back(fmt::format("add {} key-id={} key={} vault={} {} {} {} creds=[{}]", name, keyID, key,
                                   m.Vault.has_value(), v.Endpoint, v.EnginePath, v.RetryDelay, fmt::join(creds, " ")));
    if (kmsErr) return kmsErr;
    KMSProvider p;
    p.Provider.Name = name;
    p.Provider.ProviderType = m.Vault ? "vault" : "vorerero";
    p.Provider.ProviderMetadata = m;
    // Only a provider added with a key gets an active one, under the fixed ID "key-1"; keyID and
    // creds are kept in the log line alone.
    if (!key.empty()) {
      p.Provider.ActiveKey = std::make_shared<conf::EncryptionKey>();
      p.Provider.ActiveKey->MasterKeyID = "key-1";
    }
    providers.push_back(std::move(p));
    return {};
  }
  // An unknown name is a success holding an empty optional, unlike the backend, region and bucket
  // lookups, which return an error.
  Result<std::optional<KMSProvider>> GetKMSProvider(const Context&, const std::string& name) override {
    if (providersErr) return Unexpected(providersErr);
    for (const auto& p : providers) {
      if (p.Provider.Name == name) return std::optional<KMSProvider>(p);
    }
    return std::optional<KMSProvider>();
  }
  Result<std::vector<KMSProvider>> GetKMSProviders(const Context&) override {
    if (providersErr) return Unexpected(providersErr);
    return providers;
  }
  // Leaves providers and defaultKMS as they are, so a later lookup still finds the provider.
  Error DeleteKMSProvider(const Context&, const std::string& name) override {
    kmsCalls.push_back("delete " + name);
    return kmsErr;
  }
  // Returns a fixed key and leaves the provider's ActiveKey alone. Activated carries 5
  // milliseconds and Deactivated is a whole second, so a reply shows a time with a fraction and
  // one without.
  Result<Key> RotateKMSKey(const Context&, const std::string& name, const std::string& key) override {
    kmsCalls.push_back(fmt::format("rotate {} {}", name, key));
    if (kmsErr) return Unexpected(kmsErr);
    return Key{.ID = "key-2",
               .Activated = conf::Time(std::chrono::seconds(1600000000) + std::chrono::milliseconds(5)),
               .Deactivated = conf::Time(std::chrono::seconds(1700000000))};
  }
  Error RevokeActiveKMSKey(const Context&, const std::string& name) override {
    kmsCalls.push_back("revoke " + name);
    return kmsErr;
  }

 private:
  // Never reset, so setRegionErrs is indexed from the first call on this bridge; googletest builds
  // a new fixture, and with it a new bridge, for each test.
  size_t setRegionCalls = 0;
};

// The endpoints over a memoryBridge, called the way the router calls them.
class AdminEndpointsTest : public ::testing::Test {
 protected:
  using Method = void (vorereroHandlers::*)(http::ResponseWriter&, http::Request&) const;

  // A request signed with key; the body follows the signature, which
  // leaves the payload unsigned as clients may.
  static http::Request signedRequest(std::string_view key, std::string_view secret, const std::string& method,
                                     const std::string& target, std::optional<std::string> body = std::nullopt,
                                     std::map<std::string, std::string> vars = {}) {
    // target is appended as it stands, so it begins with a slash and may carry a query.
    auto c = cmd::testing::clientRequest(method, "http://127.0.0.1:9000/vorerero/api/v1" + target);
    // Signed before the conversion to a server request, because the signature covers the method,
    // the URL and signed headers. SigV4 signatures are bound to a time, hence the current clock.
    s3client::signer::SignV4At(c, key, secret, "", "us-east-1", "s3", std::chrono::system_clock::now());
    auto r = cmd::testing::fromClient(c);
    r.RemoteAddr = "127.0.0.1:50000";
    cmd::testing::storeCredential(r, key, secret);
    // No router runs in these tests, so the path variables it would extract are passed in by the
    // caller.
    r.Vars = std::move(vars);
    if (body) {
      // The size is taken before body is moved from, and must be exact: readRequestBody refuses a
      // body shorter or longer than declared. "{}" gives 2.
      r.ContentLength = static_cast<int64_t>(body->size());
      r.Body = std::make_shared<io::StringReader>(std::move(*body));
    }
    return r;
  }
  static http::Request admin(const std::string& method, const std::string& target,
                             std::optional<std::string> body = std::nullopt,
                             std::map<std::string, std::string> vars = {}) {
    return signedRequest(kAdminKey, kAdminSecret, method, target, std::move(body), std::move(vars));
  }

  // Handlers are built for each call from bridge_ and services_ as they then stand, so set both up
  // first. r is a copy, but its Body is a shared pointer: sending the same request twice would
  // find the body already read.
  http::testing::ResponseRecorder call(Method m, http::Request r) {
    vorereroHandlers h(bridge_, serverValues{}, services_);
    http::testing::ResponseRecorder w;
    (h.*m)(w, r);
    return w;
  }

  cmd::testing::FakeIAM iam_{{{std::string(kAdminKey), {std::string(kAdminSecret), "admin"}},
                              {std::string(kUserKey), {std::string(kUserSecret), "alice"}}}};
  // Held by its concrete type so that tests can fill the records, choose the errors and read the
  // call logs.
  std::shared_ptr<memoryBridge> bridge_ = std::make_shared<memoryBridge>();
  handlerServices services_;
};

}  // namespace vorerero::bridge::admin::testing
