// The Vault transit key manager against the test tree's stand-in Vault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/encoding.h"
#include "pkg/secrets/kms/kms.h"
#include "pkg/secrets/vault/testing/fake_vault.h"
#include "pkg/secrets/vault/vault.h"

namespace vorerero::kms {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Two clients reach the same fake: admin_ holds a fixed token and prepares keys, while open()
// builds the manager under test with its own approle login. GoogleTest makes a new fixture for
// each test, so keys, switches and recorded requests do not carry over.
class VaultKMSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps Vault settings of the surrounding shell out of the test.
    unsetenv("VAULT_TOKEN");
    unsetenv("VAULT_NAMESPACE");
    fake_.AddToken("operator");
    auto c = vault::Client::New(fake_.Address());
    ASSERT_TRUE(c);
    admin_ = *c;
    admin_->SetToken("operator");
  }
  // A failed assertion here leaves only this helper; the calling test goes on and fails at its
  // next step.
  void createKey(const std::string& name, bool derived = false) {
    ASSERT_TRUE(admin_->Write(ctx_, "transit/keys/" + name, {{"derived", derived}}));
  }
  Result<std::shared_ptr<KMS>> open(const std::string& enginePath = "transit") {
    return NewVaultKMS(fake_.Address(), enginePath, "approle", 100ms, {"role", "secret"});
  }

  Context ctx_ = Context::Background();
  vault::testing::FakeVault fake_;
  std::shared_ptr<vault::Client> admin_;
};

TEST_F(VaultKMSTest, DataKeysRoundTripAcrossRotation) {
  createKey("gse");
  // The doubled slash must collapse to one, which the recorded path below confirms.
  auto k = open("transit//");
  ASSERT_TRUE(k) << k.error().Message();
  // Forgets the login and key creation, so the single request counted below is GenerateKey's own.
  fake_.ResetRequests();
  auto made = (*k)->GenerateKey(ctx_, "gse", {});
  ASSERT_TRUE(made) << made.error().Message();
  auto reqs = fake_.Requests();
  // Fatal on purpose, because the next line indexes the first request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "transit/datakey/plaintext/gse");
  // Vault's ciphertext carries the key version in its prefix, here the first.
  EXPECT_TRUE(made->Sealed.starts_with("vault:v1:")) << made->Sealed;
  auto opened = (*k)->UnsealKey(ctx_, "gse", made->Sealed, {});
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, made->Plain);

  // An Error is true when it holds a failure, so success is asserted with FALSE.
  ASSERT_FALSE((*k)->Rotate(ctx_, "gse"));
  auto after = (*k)->GenerateKey(ctx_, "gse", {});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Sealed.starts_with("vault:v2:")) << after->Sealed;
  // The old ciphertext still names v1, and Vault keeps that version after the rotation, so it
  // opens to the same data key.
  auto old = (*k)->UnsealKey(ctx_, "gse", made->Sealed, {});
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(*old, made->Plain);

  Error unknown = (*k)->Rotate(ctx_, "nope");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.Message(), "vault: PUT /v1/transit/keys/nope/rotate: code 400: key not found");
}

TEST_F(VaultKMSTest, TheContextIsTheLabelAndBindsDerivedKeys) {
  createKey("plain");
  // For a derived key Vault computes the working key from the context sent with each request.
  createKey("derived", true);
  auto k = open();
  ASSERT_TRUE(k);
  fake_.ResetRequests();
  ASSERT_TRUE((*k)->GenerateKey(ctx_, "plain", {}));
  // The fake records no bodies; the label reaches it as the derivation
  // context, checked below by a derived key refusing another context.
  const KeyContext a = {{"bucket", "a"}}, b = {{"bucket", "b"}};
  auto made = (*k)->GenerateKey(ctx_, "derived", a);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE((*k)->UnsealKey(ctx_, "derived", made->Sealed, a));
  // Context b derives a different key from the one that sealed, so the authenticated decryption
  // fails instead of returning other bytes.
  auto wrong = (*k)->UnsealKey(ctx_, "derived", made->Sealed, b);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("message authentication failed"), std::string::npos);
  // A key that is not derived ignores the context.
  auto plain = (*k)->GenerateKey(ctx_, "plain", a);
  ASSERT_TRUE(plain);
  // Sealed under a and opened under b, which works only because "plain" was created without
  // derivation.
  EXPECT_TRUE((*k)->UnsealKey(ctx_, "plain", plain->Sealed, b));
  // Pins the exact label: the five bytes "gse{}" in base64.
  EXPECT_EQ(encoding::Base64Encode(prepareLabel("gse", {})), "Z3Nle30=");
}

// Each message of the failure table, from the switch that causes it.
TEST_F(VaultKMSTest, FailureMessages) {
  createKey("k1");
  auto k = open();
  ASSERT_TRUE(k);
  // Sealed before any switch is set, so the unseal case starts from a good ciphertext and fails
  // only through its switch.
  auto sealed = (*k)->GenerateKey(ctx_, "k1", {});
  ASSERT_TRUE(sealed);
  // The unseal member picks which call runs: UnsealKey when true, GenerateKey when false.
  struct Case {
    std::string name;
    json switches;
    bool unseal;
    std::string want;
  } cases[] = {
      {"no plaintext", {{"datakey_omit", "plaintext"}}, false, "invalid key returned from vault, missing plaintext"},
      {"no ciphertext", {{"datakey_omit", "ciphertext"}}, false, "invalid key returned from vault, missing ciphertext"},
      {"short key", {{"datakey_bytes", 16}}, false, "invalid content key length: 16"},
      {"long key", {{"datakey_bytes", 64}}, false, "invalid content key length: 64"},
      {"not base64", {{"plaintext_not_base64", true}}, false, "illegal base64 data at input byte 0"},
      {"decrypt without plaintext",
       {{"decrypt_omit_plaintext", true}},
       true,
       "invalid key returned from vault, missing plaintext"},
      {"server error",
       {{"fail_paths", {"transit/"}}},
       false,
       "vault: PUT /v1/transit/datakey/plaintext/k1: code 500: internal error"},
  };
  // The neutral value of each switch the cases use; a switch added to a case needs its neutral
  // value here too.
  const json reset = {{"datakey_omit", nullptr},
                      {"datakey_bytes", 32},
                      {"plaintext_not_base64", false},
                      {"decrypt_omit_plaintext", false},
                      {"fail_paths", json::array()}};
  for (const auto& c : cases) {
    // The reset comes first, so a case sees its own switch alone and not those of the cases before
    // it.
    fake_.Config(reset);
    fake_.Config(c.switches);
    // Stays empty when the call succeeds, which the assertion below then reports under the case's
    // name.
    Error err;
    if (c.unseal) {
      auto r = (*k)->UnsealKey(ctx_, "k1", sealed->Sealed, {});
      if (!r) err = r.error();
    } else {
      auto r = (*k)->GenerateKey(ctx_, "k1", {});
      if (!r) err = r.error();
    }
    ASSERT_TRUE(err) << c.name;
    // The text for this case comes from the base64 decoder, so only its presence is checked.
    if (c.name == "not base64") {
      EXPECT_FALSE(err.Message().empty());
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
  fake_.Config(reset);
}

// A key id names a key of the engine and nothing else: one that climbs out
// of it (or brings a query) reaches no other path of Vault.
TEST_F(VaultKMSTest, KeyIDsStayInsideTheEngine) {
  // The key exists, so "./k1" is turned down for its form and not because nothing is there.
  createKey("k1");
  // The target outside the engine. Its content is read again at the end to show that no call
  // changed it.
  fake_.PutKV("vorerero/x", {{"blob", "kept"}});
  auto k = open();
  ASSERT_TRUE(k);
  fake_.ResetRequests();
  // Each ID has a dot segment. Unchecked, "transit/decrypt/" followed by "../../vorerero/x" would
  // resolve to "vorerero/x".
  for (const std::string id : {"../../vorerero/x", "k1/../../../vorerero/x", "..", "./k1"}) {
    EXPECT_FALSE((*k)->UnsealKey(ctx_, id, "vault:v1:AAAA", {})) << id;
    EXPECT_FALSE((*k)->GenerateKey(ctx_, id, {})) << id;
    EXPECT_TRUE((*k)->Rotate(ctx_, id)) << id;
  }
  // The IDs are refused before anything is sent, not by an answer from the server.
  EXPECT_EQ(fake_.Requests().size(), 0u) << fake_.Requests().dump();
  // Other bytes travel escaped, as part of the key's name.
  for (const auto& [id, sent] : std::vector<std::pair<std::string, std::string>>{
           {"k1?x=1", "k1%3Fx=1"}, {"k1#x", "k1%23x"}, {"%2e%2e/x", "%252e%252e/x"}}) {
    // Cleared for each ID so that the paths compared below are this ID's three. In the last one
    // the percent sign itself is escaped, "%2e" going out as "%252e", so the server cannot decode
    // it to a dot; the slash stays.
    fake_.ResetRequests();
    EXPECT_FALSE((*k)->UnsealKey(ctx_, id, "vault:v1:AAAA", {})) << id;
    EXPECT_FALSE((*k)->GenerateKey(ctx_, id, {})) << id;
    EXPECT_TRUE((*k)->Rotate(ctx_, id)) << id;
    std::vector<std::string> paths;
    for (const auto& r : fake_.Requests()) paths.push_back(r["path"]);
    // The expected order is that of the calls above: unseal, generate, rotate.
    EXPECT_EQ(paths, (std::vector<std::string>{"transit/decrypt/" + sent, "transit/datakey/plaintext/" + sent,
                                               "transit/keys/" + sent + "/rotate"}))
        << id;
  }
  auto kept = admin_->Read(ctx_, "vorerero/x");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Data, (json{{"blob", "kept"}}));
}

TEST_F(VaultKMSTest, RotatedKeys) {
  auto k = open();
  ASSERT_TRUE(k);
  // An engine without keys yields an empty list and not an error.
  auto none = (*k)->RotatedKeys(ctx_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  createKey("k1");
  createKey("k2");
  createKey("k3");
  // Gives k1 a second version, so it must appear twice in the result.
  ASSERT_FALSE((*k)->Rotate(ctx_, "k1"));
  // Only the read of k3 fails; the list request still names it.
  fake_.Config({{"fail_paths", {"transit/keys/k3"}}});
  ::testing::internal::CaptureStdout();
  // Stdout is captured around this call alone, because the report of the skipped key is printed
  // and not returned.
  auto keys = (*k)->RotatedKeys(ctx_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 3u);
  std::vector<std::string> got;
  for (const auto& key : *keys) {
    got.push_back(key.ID + "@" + key.Version);
    // The keys were made moments ago, so a wrong unit or a misread time would land far outside the
    // minute.
    EXPECT_LT(std::chrono::system_clock::now() - key.Activated, 1min);
    // Vault keys are given no end time, which leaves the default time point.
    EXPECT_EQ(key.Deactivated, std::chrono::system_clock::time_point{});
  }
  // Sorted so that the test does not depend on the order in which keys are listed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"k1@1", "k1@2", "k2@1"}));
  EXPECT_EQ(out, "failed to read key.. k3, err: vault: GET /v1/transit/keys/k3: code 500: internal error\n");
  fake_.Config({{"fail_paths", json::array()}});

  // Unlike the failed read of k3, each of these malformed replies must fail the whole call.
  struct Case {
    json switches;
    std::string want;
  } cases[] = {
      {{{"list_keys", "not_list"}}, "invalid response from vault list keys"},
      {{{"list_keys", "non_string"}}, "invalid key name format in vault response, expected 1 to be a string"},
      {{{"version_map", {{"k1", "not_map"}}}}, "invalid key ver for k1 in vault response"},
      {{{"version_map", {{"k1", "string"}}}}, "key k1 version 1: expected a JSON number, got \"yesterday\""},
      {{{"version_map", {{"k1", "float"}}}}, "key k1 version 1: parsing the number 1.5 failed"},
  };
  for (const auto& c : cases) {
    // Both switches go back to neutral first, so each case has one fault.
    fake_.Config({{"list_keys", nullptr}, {"version_map", json::object()}});
    fake_.Config(c.switches);
    auto r = (*k)->RotatedKeys(ctx_);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(VaultKMSTest, ADroppedKeyManagerRenewsNoMore) {
  // A life of one second makes the renewal happen within the test's time.
  fake_.Config({{"token_ttl", 1}, {"renewable", true}});
  auto k = open();
  ASSERT_TRUE(k);
  // Polls for up to 300 times 10 ms, about three seconds, and stops at the first renewal.
  for (int i = 0; i < 300 && fake_.Count("PUT", "auth/token/renew-self") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(fake_.Count("PUT", "auth/token/renew-self"), 1);
  // Resets the shared pointer inside the result. It is the last reference, so the destructor runs
  // Close and with it the cancel callback.
  k->reset();
  // Read after the reset, so a renewal sent just before the close is not held against it.
  const int renewals = fake_.Count("PUT", "auth/token/renew-self");
  // Checked with no wait, so the revocation must be finished by the time the destructor returns.
  EXPECT_EQ(fake_.Count("PUT", "auth/token/revoke-self"), 1);
  // Longer than the one-second token life, so a renewal loop still running would have sent another
  // request by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(fake_.Count("PUT", "auth/token/renew-self"), renewals);
  // One login in all: the manager did not log in again while it was being closed.
  EXPECT_EQ(fake_.Count("PUT", "auth/approle/login"), 1);
}

}  // namespace
}  // namespace vorerero::kms
