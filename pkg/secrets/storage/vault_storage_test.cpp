// The Vault secrets storage and its login task against the test tree's
// stand-in Vault server.
#include "pkg/secrets/storage/vault_storage.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "pkg/secrets/vault/testing/fake_vault.h"

namespace vorerero::secrets {
namespace {

using json = nlohmann::json;
using vault::testing::FakeVault;
using namespace std::chrono_literals;

// Threads of this process: the login tasks must not outlive their storages.
int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The value read, "<absent>", or "error: " and the message.
std::string val(const Result<std::optional<std::string>>& r) {
  if (!r) return "error: " + r.error().Message();
  return *r ? **r : "<absent>";
}

// Waits up to 5 s for pred.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class VaultStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VAULT_TOKEN");
    unsetenv("VAULT_NAMESPACE");
    auth::SetBackgroundErrorHandlerForTest([this](const Error& e) {
      std::lock_guard lock(mu_);
      background_.push_back(e.Message());
    });
  }
  void TearDown() override { auth::SetBackgroundErrorHandlerForTest(nullptr); }

  Result<std::shared_ptr<SecretsStorage>> open(const std::string& delay = "100ms",
                                               const std::vector<std::string>& creds = {"role", "secret"},
                                               const std::string& type = "approle") {
    return NewVaultStorage("default", fake_.Address(), type, delay, creds);
  }
  std::vector<std::string> background() {
    std::lock_guard lock(mu_);
    return background_;
  }

  Context ctx_ = Context::Background();
  FakeVault fake_;
  std::mutex mu_;  // guards background_
  std::vector<std::string> background_;
};

TEST_F(VaultStorageTest, ValuesReadBackByteForByteAndListWithFolders) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().Message();
  const std::string doc = R"({"a": [1, 2.50, "x\"y"], "ü": "\u00e9\n"} )";
  for (const char* p : {"iam/user/a", "iam/user/b", "iam/user/c/d", "iam/user/c/e", "iam/user"}) {
    ASSERT_FALSE((*s)->Write(ctx_, p, doc));
  }
  EXPECT_EQ(val((*s)->Read(ctx_, "iam/user/c/d")), doc);
  EXPECT_EQ(fake_.Requests().back()["path"], "vorerero/iam/user/c/d");
  struct Case {
    std::string prefix;
    std::vector<std::string> names;
  } cases[] = {{"iam/user", {"a", "b", "c/"}}, {"iam", {"user", "user/"}}, {"iam/none", {}}};
  for (const auto& c : cases) {
    auto names = (*s)->List(ctx_, c.prefix);
    ASSERT_TRUE(names) << names.error().Message();
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, c.names) << c.prefix;
  }
  EXPECT_EQ(val((*s)->Read(ctx_, "no/such")), "<absent>");
  ASSERT_FALSE((*s)->Delete(ctx_, "iam/user/a"));
  EXPECT_EQ(val((*s)->Read(ctx_, "iam/user/a")), "<absent>");
  // Every request carried the login's token, none the secret id.
  for (const auto& r : fake_.Requests()) {
    if (r["path"] != "auth/approle/login") EXPECT_TRUE(r["token"].get<std::string>().starts_with("hvs.")) << r;
  }
  // Bytes that are not UTF-8 are refused, and nothing is written.
  Error bad = (*s)->Write(ctx_, "iam/user/a", std::string("\xff\xfe", 2));
  ASSERT_TRUE(bad);
  EXPECT_EQ(val((*s)->Read(ctx_, "iam/user/a")), "<absent>");
  ASSERT_FALSE((*s)->Teardown());
}

// Each message of the failure table, from the switch that causes it.
TEST_F(VaultStorageTest, FailureMessages) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().Message();
  fake_.PutKV("vorerero/noblob", {{"other", "x"}});
  fake_.PutKV("vorerero/numblob", {{"blob", 7}});
  auto noBlob = (*s)->Read(ctx_, "noblob");
  ASSERT_FALSE(noBlob);
  EXPECT_EQ(noBlob.error().Message(), "secret at path \"vorerero/noblob\" did not contain an entry with key: blob");
  auto numBlob = (*s)->Read(ctx_, "numblob");
  ASSERT_FALSE(numBlob);
  EXPECT_EQ(numBlob.error().Message(), "corrupted credentials in secret at path \"vorerero/numblob\"");
  fake_.PutKV("vorerero/lists/x", {{"blob", "v"}});

  fake_.Config({{"fail_paths", {"vorerero/"}}});
  auto failed = (*s)->Read(ctx_, "x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed to read secret from path \"vorerero/x\", err: "))
      << failed.error().Message();
  EXPECT_NE(failed.error().Message().find("internal error"), std::string::npos) << failed.error().Message();
  fake_.Config({{"fail_paths", json::array()}});
  ASSERT_FALSE((*s)->Teardown());

  struct Case {
    std::string name;
    json switches;
    std::string delay;
    std::vector<std::string> creds;
    std::string type;
    std::string want;  // the message, or its beginning when it ends in "*"
  } cases[] = {
      {"unknown method", {}, "1s", {"role", "secret"}, "ldap", "unsupported auth type: ldap"},
      {"one credential", {}, "1s", {"role"}, "approle", "missing credentials for vault"},
      {"zero delay", {}, "0s", {"role", "secret"}, "approle", "retry delay must be non-zero"},
      {"negative delay", {}, "-1s", {"role", "secret"}, "approle", "retry delay must not be negative"},
      {"bad delay", {}, "soon", {"role", "secret"}, "approle", "time: invalid duration \"soon\""},
      {"no reply", {{"login_empty", true}}, "1s", {"role", "secret"}, "approle", "secret empty"},
      {"no auth part", {{"login_no_auth", true}}, "1s", {"role", "secret"}, "approle", "auth empty"},
      {"refused",
       {{"login_refused", true}},
       "1s",
       {"role", "secret"},
       "approle",
       "vault: PUT /v1/auth/approle/login: code 400: invalid role or secret ID"},
      {"wrong secret", {}, "1s", {"role", "guess"}, "approle", "*code 400"},
      {"no token", {{"login_token", ""}}, "1s", {"role", "secret"}, "approle", "auth empty"},
      {"token not text", {{"login_token", 7}}, "1s", {"role", "secret"}, "approle", "auth empty"},
      {"lease not a number",
       {{"lease_duration", "3600"}},
       "1s",
       {"role", "secret"},
       "approle",
       "vault: reply's lease_duration is not a number (PUT /v1/auth/approle/login)"},
  };
  const int threads = threadCount();
  for (const auto& c : cases) {
    fake_.Config({{"login_empty", false},
                  {"login_no_auth", false},
                  {"login_refused", false},
                  {"login_token", nullptr},
                  {"lease_duration", nullptr}});
    if (!c.switches.empty()) fake_.Config(c.switches);
    auto r = open(c.delay, c.creds, c.type);
    ASSERT_FALSE(r) << c.name;
    const std::string msg = r.error().Message();
    if (c.want.starts_with("*")) {
      EXPECT_NE(msg.find(c.want.substr(1)), std::string::npos) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
    }
    EXPECT_EQ(msg.find("secret\""), std::string::npos) << msg;
    EXPECT_EQ(msg.find("guess"), std::string::npos) << msg;
  }
  // A first failure ends the task at once: no thread stays behind.
  EXPECT_TRUE(eventually([&] { return threadCount() <= threads; })) << threadCount() << " > " << threads;

  fake_.Config({{"login_empty", false},
                {"login_no_auth", false},
                {"login_refused", false},
                {"login_token", nullptr},
                {"lease_duration", nullptr}});
  auto again = open();
  ASSERT_TRUE(again) << again.error().Message();
  fake_.Config({{"kv_list", "not_list"}});
  auto notList = (*again)->List(ctx_, "lists");
  ASSERT_FALSE(notList);
  EXPECT_EQ(notList.error().Message(), "invalid response from vault list");
  fake_.Config({{"kv_list", "non_string"}});
  auto nonString = (*again)->List(ctx_, "lists");
  ASSERT_FALSE(nonString);
  EXPECT_EQ(nonString.error().Message(), "invalid key format in vault response, expected 2 to be a string");
  fake_.Config({{"kv_list", nullptr}});
  ASSERT_FALSE((*again)->Teardown());
}

TEST_F(VaultStorageTest, StorageKeepsWorkingAcrossReLogins) {
  // Non-renewable one-second tokens: the renewer ends near each lease's
  // end, the token is revoked and a new login follows one delay later.
  fake_.Config({{"token_ttl", 1}, {"renewable", false}});
  auto s = open("100ms");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_FALSE((*s)->Write(ctx_, "k", "v"));
  ASSERT_TRUE(eventually([&] { return fake_.Count("PUT", "auth/approle/login") >= 3; }));
  EXPECT_GE(fake_.Count("PUT", "auth/token/revoke-self"), 2);
  // Between a revocation and the next login (one retry delay) a request may
  // be refused; the storage works again once the new login succeeds.
  EXPECT_TRUE(eventually([&] { return val((*s)->Read(ctx_, "k")) == "v"; }));
  {
    std::vector<std::string> seen = background();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "renewer stopped unexpectedly");
  }

  // Renewable tokens with a maximum lifetime: renewed until the maximum,
  // then a new login.
  fake_.ResetRequests();
  fake_.Config({{"token_ttl", 1}, {"renewable", true}, {"token_max_ttl", 2}});
  ASSERT_TRUE(eventually([&] { return fake_.Count("PUT", "auth/token/renew-self") >= 2; }));
  ASSERT_TRUE(eventually([&] { return fake_.Count("PUT", "auth/approle/login") >= 2; }));
  EXPECT_TRUE(eventually([&] { return val((*s)->Read(ctx_, "k")) == "v"; }));

  // After the first success failures are retried, never reported.
  fake_.Config({{"token_ttl", 1}, {"renewable", false}, {"login_refused", true}});
  ASSERT_TRUE(eventually([&] {
    auto b = background();
    return std::any_of(b.begin(), b.end(), [](const std::string& m) { return m.find("code 400") != m.npos; });
  }));
  fake_.Config({{"login_refused", false}, {"token_ttl", 60}});
  ASSERT_TRUE(eventually([&] { return val((*s)->Read(ctx_, "k")) == "v"; }));
  ASSERT_FALSE((*s)->Teardown());
}

// Between a token's end and the next login, requests fail as Vault decides.
TEST_F(VaultStorageTest, AnExpiredTokenIsRefusedUntilTheNextLogin) {
  fake_.Config({{"token_ttl", 1}, {"renewable", false}});
  auto s = open("3s");
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->Write(ctx_, "k", "v"));
  // The lease ends the renewal at two thirds; the token is revoked and the
  // next login waits three seconds.
  ASSERT_TRUE(eventually([&] { return fake_.Count("PUT", "auth/token/revoke-self") == 1; }));
  auto refused = (*s)->Read(ctx_, "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().Message(),
      "failed to read secret from path \"vorerero/k\", err: vault: GET /v1/vorerero/k: code 403: permission denied");
  EXPECT_TRUE(eventually([&] { return val((*s)->Read(ctx_, "k")) == "v"; }));
  ASSERT_FALSE((*s)->Teardown());
}

TEST_F(VaultStorageTest, TeardownRevokesTheTokenAndEndsTheTask) {
  const int threads = threadCount();
  fake_.Config({{"token_ttl", 30}, {"renewable", true}});
  auto s = open("100ms");
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->Write(ctx_, "k", "v"));
  const std::string token = fake_.Requests().back()["token"];
  ASSERT_FALSE((*s)->Teardown());
  // Teardown has joined the task: the revocation is in, no thread is left.
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.back()["path"], "auth/token/revoke-self");
  EXPECT_EQ(reqs.back()["token"], token);
  EXPECT_EQ(threadCount(), threads);
  auto after = (*s)->Read(ctx_, "k");
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().Message().find("code 403"), std::string::npos) << after.error().Message();
}

TEST_F(VaultStorageTest, NoAuthUsesTheEnvironmentsTokenAndNamespace) {
  fake_.AddToken("env-token");
  setenv("VAULT_TOKEN", "env-token", 1);
  setenv("VAULT_NAMESPACE", "team/a", 1);
  auto s = open("1s", {}, "noauth");
  unsetenv("VAULT_TOKEN");
  unsetenv("VAULT_NAMESPACE");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_FALSE((*s)->Write(ctx_, "k", "v"));
  EXPECT_EQ(val((*s)->Read(ctx_, "k")), "v");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["token"], "env-token");
    EXPECT_EQ(r["namespace"], "team/a");
  }
  ASSERT_FALSE((*s)->Teardown());
}

// A write answered 404 (no handler: an unmounted engine) did not happen;
// reads and deletes of an absent path still succeed.
TEST_F(VaultStorageTest, AWriteAnswered404Fails) {
  auto s = open();
  ASSERT_TRUE(s);
  fake_.Config({{"not_found_paths", {"vorerero/"}}});
  Error w = (*s)->Write(ctx_, "k", "v");
  ASSERT_TRUE(w);
  EXPECT_EQ(w.Message(), "vault: PUT /v1/vorerero/k: code 404: no handler for route");
  EXPECT_EQ(val((*s)->Read(ctx_, "k")), "<absent>");
  EXPECT_FALSE((*s)->Delete(ctx_, "k"));
  ASSERT_FALSE((*s)->Teardown());
}

// The client reads no more of a reply than its cap.
TEST_F(VaultStorageTest, AnOversizedReplyIsRefused) {
  auto s = open();
  ASSERT_TRUE(s);
  fake_.Config({{"reply_bytes", vault::Client::kMaxReplyBytes + 4096}});
  EXPECT_EQ(
      val((*s)->Read(ctx_, "k")),
      "error: failed to read secret from path \"vorerero/k\", err: vault: GET /v1/vorerero/k: reply larger than " +
          std::to_string(vault::Client::kMaxReplyBytes) + " bytes");
  fake_.Config({{"reply_bytes", 0}});
  ASSERT_FALSE((*s)->Teardown());
}

// Replies built to exhaust the reader: nesting too deep to walk, an error
// text too long to log. Each is a failure with a bounded message.
TEST_F(VaultStorageTest, HostileRepliesFailBounded) {
  auto s = open();
  ASSERT_TRUE(s);
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    std::string name;
    int code;
    std::string body;
    std::string want;  // a part of the message
  } cases[] = {
      {"deep error", 500, R"({"errors":[)" + deep + "]}", "code 500"},
      {"deep data", 200, R"({"data":{"blob":)" + deep + "}}", "nested too deeply"},
      {"long error", 500, R"({"errors":[")" + std::string(1 << 20, 'e') + R"("]})", "code 500"},
      {"blob not text", 200, R"({"data":{"blob":7}})", "corrupted credentials"},
      {"data not a map", 200, R"({"data":"x"})", "did not contain an entry with key: blob"},
      {"not an object", 200, "[1]", "reply is not a JSON object"},
      {"not JSON", 200, "<html>", "reply is not JSON"},
  };
  for (const auto& c : cases) {
    fake_.Config({{"raw_reply", {c.code, c.body}}});
    const std::string got = val((*s)->Read(ctx_, "k"));
    EXPECT_TRUE(got.starts_with("error: ")) << c.name;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got.substr(0, 300);
    EXPECT_LT(got.size(), 2000u) << c.name;
  }
  fake_.Config({{"raw_reply", nullptr}});
  ASSERT_FALSE((*s)->Teardown());
}

// A redirect would carry the token elsewhere: it is an error, and nothing
// reaches its target.
TEST_F(VaultStorageTest, RedirectsAreNotFollowed) {
  auto s = open();
  ASSERT_TRUE(s);
  fake_.Config({{"redirect_to", fake_.Address() + "/v1/elsewhere"}});
  const std::string refused = val((*s)->Read(ctx_, "k"));
  EXPECT_NE(refused.find("vault: redirects are not followed"), std::string::npos) << refused;
  fake_.Config({{"redirect_to", ""}});
  EXPECT_EQ(fake_.Count("GET", "elsewhere"), 0);
  ASSERT_FALSE((*s)->Teardown());
}

// A lease too long to count in milliseconds is waited on, not renewed at
// once and again.
TEST_F(VaultStorageTest, AnEnormousLeaseIsNotRenewedInALoop) {
  fake_.Config({{"lease_duration", int64_t{1} << 62}});
  auto s = open();
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake_.Count("PUT", "auth/token/renew-self"), 0);
  ASSERT_FALSE((*s)->Teardown());
}

// A storage dropped without Teardown ends its login task all the same.
TEST_F(VaultStorageTest, ADroppedStorageEndsItsTask) {
  const int threads = threadCount();
  {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_FALSE((*s)->Write(ctx_, "k", "v"));
  }
  EXPECT_EQ(fake_.Count("PUT", "auth/token/revoke-self"), 1);
  EXPECT_EQ(threadCount(), threads);
}

// An https Vault whose certificate the trusted roots do not vouch for is
// refused before any credential is sent.
TEST(VaultClient, VerifiesTheServersCertificate) {
  const auto dir = std::filesystem::temp_directory_path() / ("vault-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                         "subjectAltName=IP:127.0.0.1 -keyout " +
                         key + " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  {
    FakeVault tls("transit", cert, key);
    unsetenv("SSL_CERT_FILE");
    auto untrusted = NewVaultStorage("default", tls.Address(), "approle", "100ms", {"role", "secret"});
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(tls.Count("PUT", "auth/approle/login"), 0);
    setenv("SSL_CERT_FILE", cert.c_str(), 1);
    auto trusted = NewVaultStorage("default", tls.Address(), "approle", "100ms", {"role", "secret"});
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(trusted) << trusted.error().Message();
    EXPECT_FALSE((*trusted)->Teardown());
  }
  std::filesystem::remove_all(dir);
}

TEST(VaultClient, RefusesPlainHTTPBeyondLoopbackAndUnusableAddresses) {
  for (const char* a : {"http://vault.example:8200", "ftp://127.0.0.1", "no address", ""}) {
    auto c = vault::Client::New(a);
    EXPECT_FALSE(c) << a;
  }
  // Credentials in an address never reach the error text.
  for (const char* a : {"https://user:hvs.tok@vault.example:8200", "http://hvs.tok@127.0.0.1:8200", "x hvs.tok@"}) {
    auto c = vault::Client::New(a);
    ASSERT_FALSE(c) << a;
    EXPECT_EQ(c.error().Message().find("hvs.tok"), std::string::npos) << c.error().Message();
  }
  for (const char* a : {"http://127.0.0.1:8200", "http://[::1]:8200", "https://vault.example:8200/"}) {
    EXPECT_TRUE(vault::Client::New(a)) << a;
  }
}

}  // namespace
}  // namespace vorerero::secrets
