// The registry and the typed accessors' paths and value formats, over the
// in-memory backend.
#include "pkg/secrets/storage/secrets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::secrets {
namespace {

// Computes the hashed part of a path independently of the accessors, so that a change to their
// path format shows up as a failed lookup.
std::string hex(std::string_view s) { return encoding::HexEncode(digest::SHA256(s)); }

// A fixed, well-formed id; Parse returns a result that is dereferenced without a check, so the
// text has to stay valid.
const UUID kBackend = *UUID::Parse("3f2b8c1e-6a4d-4e2f-9b1a-0c7d5e8f9a21");

// Gives each test an in-memory store of its own. GoogleTest builds a new fixture object per test,
// so entries written by one test are not seen by another and the order of the tests does not
// matter.
class SecretsTest : public ::testing::Test {
 protected:
  // Reads past the typed accessors to show the stored bytes themselves. The result carries two
  // layers, failure and absence; either one gives "<absent>", so the caller's comparison fails
  // with a readable text instead of dereferencing nothing.
  std::string Raw(const std::string& path) {
    auto v = store_->Read(ctx_, path);
    EXPECT_TRUE(v) << path;
    return v && *v ? **v : "<absent>";
  }
  Context ctx_ = Context::Background();
  std::shared_ptr<SecretsStorage> store_ = NewMemoryStorage();
};

// Walks one entry through its life: absent, key pair, key file, deleted. The exact stored text is
// checked along with the round trip, because records written earlier must stay readable.
TEST_F(SecretsTest, BackendCredentialsShareOneEntryPerBackend) {
  auto missing = store_->ReadBackendCreds(ctx_, kBackend);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrSecretNotFound));
  EXPECT_EQ(missing.error().Message(), "secret not found for backend: " + kBackend.String());
  auto missingJSON = store_->ReadBackendJSON(ctx_, kBackend);
  ASSERT_FALSE(missingJSON);
  EXPECT_TRUE(errors::Is(missingJSON.error(), ErrSecretNotFound));

  // An Error is true when it holds a failure, so ASSERT_FALSE means that the write worked. The
  // quote inside the access key shows that values are escaped in the JSON.
  ASSERT_FALSE(store_->WriteBackendCreds(ctx_, kBackend, {"AK\"1", "SK"}));
  EXPECT_EQ(Raw("cred/" + kBackend.String()), R"({"accessKey":"AK\"1","secretKey":"SK"})");
  EXPECT_EQ(store_->ReadBackendCreds(ctx_, kBackend), (BackendCreds{"AK\"1", "SK"}));
  EXPECT_EQ(store_->ReadBackendJSON(ctx_, kBackend), "");  // the entry holds a pair

  // The quotes and the newline would need escaping in JSON, and the byte 0xff is not valid UTF-8,
  // so this file survives only because it is stored as base64.
  const std::string keyFile = "{\"type\": \"service_account\"}\n\xff";
  ASSERT_FALSE(store_->WriteBackendJSON(ctx_, kBackend, keyFile));
  EXPECT_EQ(Raw("cred/" + kBackend.String()), R"({"JSON":")" + encoding::Base64Encode(keyFile) + R"("})");
  EXPECT_EQ(store_->ReadBackendJSON(ctx_, kBackend), keyFile);
  // Writing the key file has replaced the whole entry, so nothing of the earlier pair is left and
  // both members come back empty.
  EXPECT_EQ(store_->ReadBackendCreds(ctx_, kBackend), (BackendCreds{}));

  ASSERT_FALSE(store_->DeleteBackendCreds(ctx_, kBackend));
  EXPECT_FALSE(store_->ReadBackendCreds(ctx_, kBackend));
  EXPECT_FALSE(store_->DeleteBackendCreds(ctx_, kBackend));  // nothing left: no error
}

// Stored bytes that do not decode give an error that does not quote them.
TEST_F(SecretsTest, UndecodableRecordsFailWithoutShowingTheirBytes) {
  // Every stored value carries the marker hunter2, so one search of the message shows whether any
  // of the bytes leaked into it. Each case breaks at a different step: parsing, member type,
  // base64 and array element.
  struct Case {
    std::string path, stored;
    // Brings readers with different result types to one signature; an unexpected success becomes
    // an empty Error, which the loop reports as a failure.
    std::function<Error()> read;
  } cases[] = {
      {"cred/" + kBackend.String(), "hunter2-not-json",
       [&] {
         auto r = store_->ReadBackendCreds(ctx_, kBackend);
         return r ? Error() : r.error();
       }},
      {"cred/" + kBackend.String(), R"({"accessKey": 7, "hunter2": 1})",
       [&] {
         // This text is valid JSON and an object, so the read gets as far as accessKey and fails
         // because 7 is not a string.
         auto r = store_->ReadBackendCreds(ctx_, kBackend);
         return r ? Error() : r.error();
       }},
      {"cred/" + kBackend.String(), R"({"JSON": "hunter2!"})",
       [&] {
         // The JSON and the member type are fine here; the exclamation mark lies outside the
         // base64 alphabet, so the last step fails.
         auto r = store_->ReadBackendJSON(ctx_, kBackend);
         return r ? Error() : r.error();
       }},
      {"kms/cred/" + hex("v1"), R"(["hunter2", 3])",
       [&] {
         // The first element is a good string, which shows that a later bad one still fails the
         // whole list.
         auto r = store_->ReadKMSCreds(ctx_, "v1");
         return r ? Error() : r.error();
       }},
  };
  for (const auto& c : cases) {
    // The first three cases use the same path, so each record has to be written just before its
    // own read; writing them all up front would leave only the last.
    ASSERT_FALSE(store_->Write(ctx_, c.path, c.stored));
    Error err = c.read();
    ASSERT_TRUE(err) << c.stored;
    EXPECT_EQ(err.Message().find("hunter2"), std::string::npos) << err.Message();
    // A damaged record must stay distinguishable from an absent one, or a caller could take it for
    // a backend without credentials.
    EXPECT_FALSE(errors::Is(err, ErrSecretNotFound)) << c.stored;
  }
}

TEST_F(SecretsTest, IAMRecordsLiveUnderHashedUserKeysAndPlainKeyIDs) {
  ASSERT_FALSE(store_->WriteIAMUser(ctx_, "abc", "pw-abc"));
  EXPECT_EQ(Raw("iam/user/" + hex("abc")), "pw-abc");
  // The well-known SHA-256 example value for "abc". It checks the helper itself, which otherwise
  // would only be compared with code built on the same digest functions.
  EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_FALSE(store_->WriteIAMUser(ctx_, "def", "pw-def"));
  ASSERT_FALSE(store_->Write(ctx_, "iam/user/deeper/x", "not a record"));  // listed as "deeper/", read as absent
  auto users = store_->ListIAMUsers(ctx_);
  ASSERT_TRUE(users);
  // The order is the backend's and follows hashed names, so the test sorts before comparing.
  std::sort(users->begin(), users->end());
  EXPECT_EQ(*users, (std::vector<std::string>{"pw-abc", "pw-def"}));
  EXPECT_EQ(store_->ReadIAMUser(ctx_, "def").value(), std::optional<std::string>("pw-def"));
  ASSERT_FALSE(store_->DeleteIAMUser(ctx_, "def"));
  // value() passes only if the read succeeded; the empty optional inside then says that nothing is
  // stored. Absence is not an error for IAM records.
  EXPECT_EQ(store_->ReadIAMUser(ctx_, "def").value(), std::optional<std::string>());

  ASSERT_FALSE(store_->WriteIAMAccessKey(ctx_, "AKIA1", "k1"));
  ASSERT_FALSE(store_->WriteIAMAccessKey(ctx_, "AKIA2", "k2"));
  EXPECT_EQ(Raw("iam/key/AKIA1"), "k1");
  auto keys = store_->ListIAMAccessKeys(ctx_);
  ASSERT_TRUE(keys);
  std::sort(keys->begin(), keys->end());
  // The listed names come back without the iam/key/ prefix, ready to be passed to
  // ReadIAMAccessKey.
  EXPECT_EQ(*keys, (std::vector<std::string>{"AKIA1", "AKIA2"}));
  ASSERT_FALSE(store_->DeleteIAMAccessKey(ctx_, "AKIA1"));
  EXPECT_EQ(store_->ReadIAMAccessKey(ctx_, "AKIA1").value(), std::optional<std::string>());
  // Deleting one key leaves its neighbour under the same prefix alone.
  EXPECT_EQ(store_->ReadIAMAccessKey(ctx_, "AKIA2").value(), std::optional<std::string>("k2"));
}

TEST_F(SecretsTest, KMSCredentialsAndKeys) {
  auto missing = store_->ReadKMSCreds(ctx_, "vault-1");
  ASSERT_FALSE(missing);
  // Unlike an IAM record, absent KMS credentials are an error, and the message names the provider
  // without quotes.
  EXPECT_EQ(missing.error().Message(), "secret for KMS vault-1 not found");
  ASSERT_FALSE(store_->WriteKMSCreds(ctx_, "vault-1", {"role", "se\"cret"}));
  EXPECT_EQ(Raw("kms/cred/" + hex("vault-1")), R"(["role","se\"cret"])");
  EXPECT_EQ(store_->ReadKMSCreds(ctx_, "vault-1"), (std::vector<std::string>{"role", "se\"cret"}));
  ASSERT_FALSE(store_->DeleteKMSCreds(ctx_, "vault-1"));
  EXPECT_FALSE(store_->ReadKMSCreds(ctx_, "vault-1"));

  auto noKey = store_->ReadKMSKey(ctx_, "own", "k1");
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().Message(), "secret for KMS key k1 not found");
  // The provider name and key id are hashed together with no separator.
  ASSERT_FALSE(store_->WriteKMSKey(ctx_, "ab", "c", "PEM"));
  // Hashing "ab" and then "c" equals hashing "abc" in one go, so the helper finds the entry from
  // the joined text.
  EXPECT_EQ(Raw("kms/key/" + hex("abc")), "PEM");
  EXPECT_EQ(store_->ReadKMSKey(ctx_, "a", "bc"), "PEM");
  ASSERT_FALSE(store_->DeleteKMSKey(ctx_, "ab", "c"));
  EXPECT_FALSE(store_->ReadKMSKey(ctx_, "ab", "c"));
}

TEST_F(SecretsTest, TLSAndACME) {
  auto none = store_->ReadTLSCert(ctx_);
  // The read succeeds with nothing stored; only the two parts are empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Cert || none->Key);
  ASSERT_FALSE(store_->WriteTLSCert(ctx_, "CERT", "KEY"));
  EXPECT_EQ(Raw("tls/publicCert"), "CERT");
  EXPECT_EQ(Raw("tls/privateKey"), "KEY");
  ASSERT_FALSE(store_->DeleteTLSCert(ctx_, "privateKey"));
  // With the key gone the certificate is still returned, which shows that the parts are read
  // independently.
  auto half = store_->ReadTLSCert(ctx_);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->Cert, std::optional<std::string>("CERT"));
  EXPECT_EQ(half->Key, std::nullopt);

  EXPECT_EQ(store_->ReadACME(ctx_, "example.com").value(), std::optional<std::string>());
  ASSERT_FALSE(store_->WriteACME(ctx_, "example.com", "entry"));
  EXPECT_EQ(Raw("acme/example.com"), "entry");
  ASSERT_FALSE(store_->DeleteACME(ctx_, "example.com"));
  EXPECT_EQ(store_->ReadACME(ctx_, "example.com").value(), std::optional<std::string>());
}

TEST_F(SecretsTest, ARecordWithoutBackendAnswersEachAccessorWithItsOwnError) {
  // Default-constructed, so its backend pointer is null and its id is empty.
  const SecretsStorage zero;
  const std::string id = kBackend.String();
  // The messages are compared in full because their wording differs between accessors: reading an
  // IAM user says "iam user", while writing or deleting one says "user". The last case calls a raw
  // operation and gets the general message.
  struct Case {
    std::function<Error()> call;
    std::string message;
  } cases[] = {
      {[&] { return zero.WriteBackendCreds(ctx_, kBackend, {}); },
       "secret storage not defined for backend \"" + id + "\""},
      {[&] { return zero.ReadBackendCreds(ctx_, kBackend).error(); },
       "secret storage not defined for backend \"" + id + "\""},
      {[&] { return zero.ReadBackendJSON(ctx_, kBackend).error(); },
       "secret storage not defined for backend \"" + id + "\""},
      {[&] { return zero.ReadIAMUser(ctx_, "u\"1").error(); }, R"(secret storage not defined for iam user "u\"1")"},
      {[&] { return zero.WriteIAMUser(ctx_, "u1", "x"); }, R"(secret storage not defined for user "u1")"},
      {[&] { return zero.DeleteIAMUser(ctx_, "u1"); }, R"(secret storage not defined for user "u1")"},
      {[&] { return zero.ListIAMUsers(ctx_).error(); }, "secret storage not defined for iam user list"},
      {[&] { return zero.ReadIAMAccessKey(ctx_, "AK").error(); }, R"(secret storage not defined for iam key "AK")"},
      {[&] { return zero.ListIAMAccessKeys(ctx_).error(); }, "secret storage not defined for iam key list"},
      {[&] { return zero.WriteTLSCert(ctx_, "c", "k"); }, "secret storage not defined for Vorerero TLS"},
      {[&] { return zero.ReadACME(ctx_, "n").error(); }, "secret storage not defined for ACME"},
      {[&] { return zero.WriteKMSCreds(ctx_, "p", {}); }, R"(secret storage not defined for KMS "p" creds)"},
      {[&] { return zero.ReadKMSKey(ctx_, "p", "k").error(); }, R"(secret storage not defined for KMS key "k")"},
      {[&] { return zero.Write(ctx_, "a/b", "x"); }, "secret storage not defined"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call().Message(), c.message);
}

// A backend that counts its teardowns.
class countingBackend final : public StorageBackend {
 public:
  // Keeps a reference to the test's counter, so the counter must outlive every teardown of this
  // backend.
  explicit countingBackend(int& teardowns) : teardowns_(teardowns) {}
  Error Delete(const Context&, const std::string&) override { return {}; }
  Result<std::vector<std::string>> List(const Context&, const std::string&) override {
    return std::vector<std::string>{};
  }
  Result<std::optional<std::string>> Read(const Context&, const std::string&) override {
    return std::optional<std::string>();
  }
  Error Teardown() override {
    ++teardowns_;
    // The error serves two checks: its text identifies this backend when called directly, and
    // InitStorages has to carry on in spite of it.
    return errors::New("ignored");
  }
  Error Write(const Context&, const std::string&, const std::string&) override { return {}; }

 private:
  int& teardowns_;
};

TEST(SecretsRegistry, RegistersEachIdOnce) {
  // The registry is shared by the whole process, so each registry test clears it at the start and
  // at the end instead of relying on the order of the tests.
  ResetStoragesForTest();
  auto before = Storage("default");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "secrets storage service not initialised");

  int teardowns = 0;
  const SecretsStorage first("default", std::make_shared<countingBackend>(teardowns));
  ASSERT_FALSE(AddStorage(first));
  auto got = Storage("default");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->ID(), "default");
  // NewMemoryStorage uses the id "default" unless told otherwise, so this is a duplicate of the
  // storage registered above.
  EXPECT_EQ(AddStorage(*NewMemoryStorage()).Message(), R"(secrets storage with id "default" already exist)");
  EXPECT_EQ(Storage("other").error().Message(), R"(secrets storage with id "other" not found)");
  EXPECT_EQ((*Storage("default"))->Teardown().Message(), "ignored");  // still the first one
  // The direct Teardown call above has already counted once; starting again from zero makes the
  // later count that of InitStorages alone.
  teardowns = 0;

  // Re-initialising tears the registered storages down; a duplicate in the
  // list stops the registration after the first of its id.
  auto a = NewMemoryStorage("a"), b = NewMemoryStorage("b");
  // Written before the registration. The registry copies the record but the copy shares the
  // backend, so the entry can be read through the registry below.
  ASSERT_FALSE(a->WriteACME(Context::Background(), "n", "from-a"));
  // The old "default" is torn down and dropped, the first "a" is registered, the second "a" fails,
  // and "b" is never reached.
  Error err = InitStorages({*a, *NewMemoryStorage("a"), *b});
  EXPECT_EQ(err.Message(), R"(secrets storage with id "a" already exist)");
  EXPECT_EQ(teardowns, 1);
  EXPECT_FALSE(Storage("default"));
  EXPECT_FALSE(Storage("b"));
  auto kept = Storage("a");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->ReadACME(Context::Background(), "n").value(), std::optional<std::string>("from-a"));
  // Two lookups give the same object, so the registry hands out its own record and not a copy per
  // call.
  EXPECT_EQ(Storage("a")->get(), kept->get());  // a raw pointer taken from a lookup outlives it
  ResetStoragesForTest();
}

// First registrations at once all stay registered: none of them resets the
// registry under another.
TEST(SecretsRegistry, ConcurrentFirstRegistrationsAllStay) {
  constexpr int kWriters = 4;
  // The window for a clash is short, so the race is repeated from an empty registry many times.
  for (int round = 0; round < 300; ++round) {
    ResetStoragesForTest();
    // Declared outside the inner scope so that it outlives the threads waiting on it.
    std::latch go(kWriters);
    {
      // The vector's destructor joins the threads when the inner scope closes, so every
      // registration is finished before the lookups below.
      std::vector<std::jthread> writers;
      for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&go, i] {
          // Holds each thread until all four have arrived, so that the registrations start as
          // close together as possible.
          go.arrive_and_wait();
          EXPECT_FALSE(AddStorage(*NewMemoryStorage("s" + std::to_string(i))));
        });
      }
    }
    for (int i = 0; i < kWriters; ++i) ASSERT_TRUE(Storage("s" + std::to_string(i))) << "round " << round << ", s" << i;
  }
  ResetStoragesForTest();
}

// Lookups racing a reset see the storage or no registry, and a record
// taken before the reset keeps working.
TEST(SecretsRegistry, LookupsRaceResets) {
  ResetStoragesForTest();
  ASSERT_FALSE(AddStorage(*NewMemoryStorage()));
  // Taken before any reset; the shared pointer keeps this record and its backend alive once the
  // registry has dropped them.
  auto held = Storage("default");
  ASSERT_TRUE(held);
  ASSERT_FALSE((*held)->WriteACME(Context::Background(), "n", "v"));
  // Declared before the reader thread, which holds a reference to it and therefore has to be
  // destroyed first.
  std::atomic<bool> stop{false};
  std::jthread reader([&stop] {
    while (!stop) {
      auto s = Storage("default");
      if (s) {
        EXPECT_EQ((*s)->ID(), "default");
      } else {
        // "Not found" would be a failure here: adding and resetting each change the flag and the
        // map under one lock, so a reader never sees an existing registry without its storage.
        EXPECT_EQ(s.error().Message(), "secrets storage service not initialised");
      }
    }
  });
  for (int i = 0; i < 5000; ++i) {
    ResetStoragesForTest();
    ASSERT_FALSE(AddStorage(*NewMemoryStorage()));
  }
  // The reader loops until it sees this flag, so it has to be set before the join.
  stop = true;
  reader.join();
  // After 5000 resets the value is still there, in the first storage rather than in the one
  // registered last.
  EXPECT_EQ((*held)->ReadACME(Context::Background(), "n").value(), std::optional<std::string>("v"));
  ResetStoragesForTest();
}

}  // namespace
}  // namespace vorerero::secrets
