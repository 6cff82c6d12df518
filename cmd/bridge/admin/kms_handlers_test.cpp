/*
 * These tests call the KMS admin handlers directly and compare the status and the exact reply
 * body, along with the text lines the fixture's bridge_ records in kmsCalls. A test sets the scene
 * by filling bridge_->providers and injects failures through kmsErr and providersErr. Those errors
 * stay set until the test replaces them, so the steps inside a test depend on their order. The key
 * history of a provider comes from a small key source defined here, which can also fail on demand.
 */
#include <gtest/gtest.h>

#include "cmd/bridge/admin/admin_api_fixture.h"

namespace vorerero::bridge::admin {
namespace {

using testing::errorBody;
using testing::kInternalError;

// A key source with a fixed history, or a failing one.
class fixedKeys final : public kms::KMS {
 public:
  // Taking a Result rather than a vector lets one class play both the working and the failing
  // source: pass a list, or an Unexpected error.
  explicit fixedKeys(Result<std::vector<kms::Key>> keys) : keys_(std::move(keys)) {}
  // Generating, rotating and unsealing return an error, so a handler that came to depend on them
  // would fail visibly instead of receiving a plausible key.
  Result<kms::GeneratedKey> GenerateKey(const Context&, const std::string&, const kms::KeyContext&) override {
    return Unexpected(errors::New("unused"));
  }
  Error Rotate(const Context&, const std::string&) override { return errors::New("unused"); }
  // Returns the same stored result on each call, so listing and then reading one provider see the
  // same history.
  Result<std::vector<kms::Key>> RotatedKeys(const Context&) override { return keys_; }
  Result<kms::DataKey> UnsealKey(const Context&, const std::string&, const std::string&,
                                 const kms::KeyContext&) override {
    return Unexpected(errors::New("unused"));
  }

 private:
  Result<std::vector<kms::Key>> keys_;
};

class KMSEndpointsTest : public testing::AdminEndpointsTest {
 protected:
  // withKey decides whether ActiveKey is set; without it the reply shows "activeKey":null. Every
  // provider built here has the same ID, so tests can tell them apart only by name.
  KMSProvider provider(std::string name, bool withKey, Result<std::vector<kms::Key>> rotated) {
    KMSProvider p;
    p.Provider.ID = *UUID::Parse("11111111-2222-4333-8444-555555555555");
    p.Provider.Name = std::move(name);
    p.Provider.ProviderType = "vorerero";
    if (withKey) {
      p.Provider.ActiveKey = std::make_shared<conf::EncryptionKey>();
      p.Provider.ActiveKey->MasterKeyID = "mk-2";
      // The odd 120 ns check the fraction's format: nine digits would be .000000120, and the
      // expected text .00000012Z has the trailing zero dropped.
      p.Provider.ActiveKey->CreatedAt = conf::Time(std::chrono::seconds(1600000000) + std::chrono::nanoseconds(120));
    }
    p.KeySource = std::make_shared<fixedKeys>(std::move(rotated));
    return p;
  }
  http::testing::ResponseRecorder create(std::string body) {
    return call(&vorereroHandlers::CreateKMSConfigHandler, admin("POST", "/encryption/kms", std::move(body)));
  }
};

TEST_F(KMSEndpointsTest, DefaultProvider) {
  auto none = call(&vorereroHandlers::ReadEncryptionConfigHandler, admin("GET", "/encryption"));
  EXPECT_EQ(none.Code, 200);
  // With no default chosen the member is still written, as an empty text and not as null.
  EXPECT_EQ(none.Body, "{\"defaultKms\":\"\"}\n");

  bridge_->providers.push_back(provider("own", true, std::vector<kms::Key>{}));
  // The unknown member "other" is ignored, and the read that follows shows that the accepted name
  // was kept.
  auto set = call(&vorereroHandlers::UpdateEncryptionConfigHandler,
                  admin("PUT", "/encryption", R"({"defaultKms":"own","other":1})"));
  EXPECT_EQ(set.Code, 200);
  EXPECT_EQ(set.Body, "{\"defaultKms\":\"own\"}\n");
  auto read = call(&vorereroHandlers::ReadEncryptionConfigHandler, admin("GET", "/encryption"));
  EXPECT_EQ(read.Body, "{\"defaultKms\":\"own\"}\n");

  // This is a plain error, not one made with changeError, yet the update answers 400 with the
  // change code. Creation answers a plain error as an internal one.
  bridge_->kmsErr = errors::New("kms provider not found");
  auto refused =
      call(&vorereroHandlers::UpdateEncryptionConfigHandler, admin("PUT", "/encryption", R"({"defaultKms":"x"})"));
  EXPECT_EQ(refused.Code, 400);
  EXPECT_EQ(refused.Body, errorBody("kms provider not found", "BridgeConfigChangeError"));
  // kmsErr is still set here, so the malformed JSON reply shows that the body is judged first.
  // Creation answers an empty body differently, with IncompleteBody.
  auto empty = call(&vorereroHandlers::UpdateEncryptionConfigHandler, admin("PUT", "/encryption", ""));
  EXPECT_EQ(empty.Code, 400);
  EXPECT_EQ(empty.Body, testing::kMalformedJSON);

  bridge_->providersErr = errors::New("database down");
  auto failed = call(&vorereroHandlers::ReadEncryptionConfigHandler, admin("GET", "/encryption"));
  EXPECT_EQ(failed.Code, 500);
  EXPECT_EQ(failed.Body, kInternalError);
}

// The "key" member is no valid base64, which would refuse an own provider; next to "vault" it must
// be passed over without decoding.
TEST_F(KMSEndpointsTest, CreateVaultProviderWithDefaults) {
  auto w = create(
      R"({"name":"v","vault":{"endpoint":"http://127.0.0.1:8200","authType":"approle","credentials":["id","secret"],)"
      R"("retryDelay":"2m"},"key":"not base64 and unused"})");
  // Stops the test on failure, because the lines below index into kmsCalls.
  ASSERT_EQ(w.Code, 201) << w.Body;
  EXPECT_EQ(w.Body, R"({"name":"v","type":"vault","activeKey":null,"rotatedKeys":[]})"
                    "\n");
  ASSERT_EQ(bridge_->kmsCalls.size(), 1u);
  // Neither keyID nor enginePath was sent, so gse-master and transit/ are the defaults filled in.
  // The delay "2m" is parsed and printed back as 2m0s.
  EXPECT_EQ(bridge_->kmsCalls[0],
            "add v key-id=gse-master key= vault=true http://127.0.0.1:8200 transit/ 2m0s creds=[id secret]");
  bridge_->kmsCalls.clear();
  // Values that are given win over the defaults, while an absent delay stays at 0s and absent
  // credentials give an empty list.
  ASSERT_EQ(create(R"({"name":"w","vault":{"endpoint":"e","enginePath":"t2/","keyID":"k"}})").Code, 201);
  EXPECT_EQ(bridge_->kmsCalls[0], "add w key-id=k key= vault=true e t2/ 0s creds=[]");
}

TEST_F(KMSEndpointsTest, CreateRefusals) {
  // The name labels the failing row in the output; reply is the whole expected body, compared byte
  // for byte.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  };
  // The last two rows pin the reported offset. "YWI" has three characters, so its first group of
  // four is incomplete and byte 0 is named; in "c2Vj*mV0" the group "c2Vj" is sound and the stray
  // byte sits at index 4.
  const Case cases[] = {
      {"empty body", "", 400,
       errorBody("You did not provide the number of bytes specified by the Content-Length HTTP header.",
                 "IncompleteBody")},
      {"retry delay a bare number", R"({"name":"v","vault":{"retryDelay":5}})", 400, testing::kMalformedJSON},
      {"retry delay null", R"({"name":"v","vault":{"retryDelay":null}})", 400, testing::kMalformedJSON},
      {"vault not an object", R"({"name":"v","vault":"x"})", 400, testing::kMalformedJSON},
      // Nesting as deep as the body limit allows is refused, not followed.
      {"retry delay nested deep",
       R"({"name":"v","vault":{"retryDelay":)" + std::string(500000, '[') + std::string(500000, ']') + "}}", 400,
       testing::kMalformedJSON},
      {"credentials not texts", R"({"name":"v","vault":{"credentials":[1]}})", 400, testing::kMalformedJSON},
      {"unpadded key", R"({"name":"own","key":"YWI"})", 400,
       errorBody("illegal base64 data at input byte 0", "CreateKMSConfigHandlerError")},
      {"key with a stray byte", R"({"name":"own","key":"c2Vj*mV0"})", 400,
       errorBody("illegal base64 data at input byte 4", "CreateKMSConfigHandlerError")},
  };
  for (const auto& c : cases) {
    auto w = create(c.body);
    EXPECT_EQ(w.Code, c.status) << c.name;
    EXPECT_EQ(w.Body, c.reply) << c.name;
  }
  // The record gathers over the whole loop, so this one check proves that no row reached the
  // bridge.
  EXPECT_TRUE(bridge_->kmsCalls.empty());

  // The key is valid now, so the request gets as far as the bridge. A change error is passed on
  // with its text and 400, a plain one becomes the internal error.
  bridge_->kmsErr = testing::changeError("kms provider name already in use");
  auto dup = create(R"({"name":"own","key":"c2VjcmV0"})");
  EXPECT_EQ(dup.Code, 400);
  EXPECT_EQ(dup.Body, errorBody("kms provider name already in use", "BridgeConfigChangeError"));
  bridge_->kmsErr = errors::New("database down");
  EXPECT_EQ(create(R"({"name":"own","key":"c2VjcmV0"})").Body, kInternalError);
}

TEST_F(KMSEndpointsTest, CreateOwnProviderRepliesWithItsKey) {
  auto w = create(R"({"name":"own","key":"c2VjcmV0"})");
  ASSERT_EQ(w.Code, 201) << w.Body;
  // The bridge gets the decoded key: "c2VjcmV0" becomes "secret". The run of spaces is the empty
  // endpoint, engine path and delay, and key-id stays empty because the gse-master default belongs
  // to vault providers.
  EXPECT_EQ(bridge_->kmsCalls[0], "add own key-id= key=secret vault=false    creds=[]");
  EXPECT_EQ(w.Body, R"({"name":"own","type":"vorerero","activeKey":{"id":"key-1","activated":"0001-01-01T00:00:00Z"},)"
                    R"("rotatedKeys":[]})"
                    "\n");
}

// Made, then gone before it is read back: the creation is no refused
// change, whatever form the read's not-found takes.
TEST_F(KMSEndpointsTest, CreatedProviderReadBackMissingIsAnInternalError) {
  // Only reading fails, since kmsErr is unset and the add succeeds. The read endpoint turns this
  // same error into 404, but after a creation it must come out as 500.
  bridge_->providersErr = bridgeConfigChangeError{.message = "", .field = "name", .err = conf::ErrKMSProviderNotFound};
  auto w = create(R"({"name":"own","key":"c2VjcmV0"})");
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(w.Body, kInternalError);
}

TEST_F(KMSEndpointsTest, ReadAndList) {
  // The seconds match the expected texts below: 1500000000 is 2017-07-14T02:40:00Z and 1600000000
  // is 2020-09-13T12:26:40Z.
  const kms::Key old{.ID = "mk-1",
                     .Activated = conf::Time(std::chrono::seconds(1500000000)),
                     .Deactivated = conf::Time(std::chrono::seconds(1600000000)),
                     .Version = ""};
  bridge_->providers.push_back(provider("own", true, std::vector<kms::Key>{old}));
  bridge_->providers.push_back(provider("broken", false, Unexpected(errors::New("key store down"))));
  bridge_->providers.push_back(provider("fresh", false, std::vector<kms::Key>{}));

  const std::string own =
      R"({"name":"own","type":"vorerero","activeKey":{"id":"mk-2","activated":"2020-09-13T12:26:40.00000012Z"},)"
      R"("rotatedKeys":[{"id":"mk-1","activated":"2017-07-14T02:40:00Z","deactivated":"2020-09-13T12:26:40Z"}]})";
  const std::string fresh = R"({"name":"fresh","type":"vorerero","activeKey":null,"rotatedKeys":[]})";
  auto list = call(&vorereroHandlers::ListKMSConfigsHandler, admin("GET", "/encryption/kms"));
  EXPECT_EQ(list.Code, 200);
  EXPECT_EQ(list.Body, "[" + own + "," + fresh + "]\n") << "a provider whose keys cannot be listed is left out";

  // The path stays the same for each call; the handler takes the name from the kmsName route
  // variable.
  auto read = [&](const std::string& name) {
    return call(&vorereroHandlers::ReadKMSConfigHandler,
                admin("GET", "/encryption/kms/x", std::nullopt, {{"kmsName", name}}));
  };
  EXPECT_EQ(read("own").Body, own + "\n");
  // Asked for by name, the provider that the list silently drops reports its key source's error.
  auto broken = read("broken");
  EXPECT_EQ(broken.Code, 500);
  EXPECT_EQ(broken.Body, errorBody("key store down", "ReadKMSConfigHandler"));
  auto missing = read("nothing");
  EXPECT_EQ(missing.Code, 404);
  EXPECT_EQ(missing.Body, "");
  // The byte 0xff cannot occur in UTF-8, so the name is refused with 400 before it could count as
  // unknown.
  auto notUTF8 = read("own\xff");
  EXPECT_EQ(notUTF8.Code, 400);
  EXPECT_EQ(notUTF8.Body, "");

  // The facade's refusal of an unknown name is the same answer.
  bridge_->providersErr = bridgeConfigChangeError{.message = "", .field = "name", .err = conf::ErrKMSProviderNotFound};
  // "own" is still among the providers, so this 404 can come only from the injected error.
  EXPECT_EQ(read("own").Code, 404);
  bridge_->providersErr = errors::New("database down");
  EXPECT_EQ(read("own").Body, kInternalError);
  EXPECT_EQ(call(&vorereroHandlers::ListKMSConfigsHandler, admin("GET", "/encryption/kms")).Body, kInternalError);
}

TEST_F(KMSEndpointsTest, RotateRevokeAndDelete) {
  const std::map<std::string, std::string> vars = {{"kmsName", "own"}};
  // A missing body is allowed here and means that no key is supplied, as the recorded "rotate own
  // " shows.
  auto rotate = [&](std::optional<std::string> body) {
    return call(&vorereroHandlers::CreateKMSKeyHandler,
                admin("POST", "/encryption/kms/own/activeKey", std::move(body), vars));
  };
  auto w = rotate(std::nullopt);
  EXPECT_EQ(w.Code, 201);
  // The plain form: deactivated written, and zero, whatever the store said.
  EXPECT_EQ(w.Body, R"({"id":"key-2","activated":"2020-09-13T12:26:40.005Z","deactivated":"0001-01-01T00:00:00Z"})"
                    "\n");
  EXPECT_EQ(rotate(R"({"key":"c2VjcmV0"})").Code, 201);
  EXPECT_EQ(bridge_->kmsCalls, (std::vector<std::string>{"rotate own ", "rotate own secret"}));
  // The first eight characters already decode to "secret", so the surplus "=" at index 8 is the
  // byte reported. The code's spelling "Kms" is part of the expected reply.
  auto bad = rotate(R"({"key":"c2VjcmV0="})");
  EXPECT_EQ(bad.Code, 400);
  EXPECT_EQ(bad.Body, errorBody("illegal base64 data at input byte 8", "CreateKmsKeyHandlerError"));
  EXPECT_EQ(rotate(R"({"key":7})").Body, testing::kMalformedJSON);

  // One plain error goes through three handlers: rotating and revoking answer 400 with the change
  // code, deleting answers 500.
  bridge_->kmsErr = errors::New("KMS provider type requires a new master key to be provided");
  auto refused = rotate(std::nullopt);
  EXPECT_EQ(refused.Code, 400);
  EXPECT_EQ(refused.Body,
            errorBody("KMS provider type requires a new master key to be provided", "BridgeConfigChangeError"));
  auto revoke = call(&vorereroHandlers::DeleteKMSKeyHandler,
                     admin("DELETE", "/encryption/kms/own/activeKey", std::nullopt, vars));
  EXPECT_EQ(revoke.Code, 400);
  EXPECT_EQ(revoke.Body,
            errorBody("KMS provider type requires a new master key to be provided", "BridgeConfigChangeError"));
  auto del =
      call(&vorereroHandlers::DeleteKMSConfigHandler, admin("DELETE", "/encryption/kms/own", std::nullopt, vars));
  EXPECT_EQ(del.Code, 500) << "an error that is not a change error";

  // The error has to be cleared first, or the two calls below would be refused as well.
  bridge_->kmsErr = {};
  EXPECT_EQ(
      call(&vorereroHandlers::DeleteKMSKeyHandler, admin("DELETE", "/encryption/kms/own/activeKey", std::nullopt, vars))
          .Code,
      204);
  auto deleted =
      call(&vorereroHandlers::DeleteKMSConfigHandler, admin("DELETE", "/encryption/kms/own", std::nullopt, vars));
  EXPECT_EQ(deleted.Code, 204);
  EXPECT_EQ(deleted.Body, "");
}

}  // namespace
}  // namespace vorerero::bridge::admin
