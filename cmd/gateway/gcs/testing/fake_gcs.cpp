/*
 * Runs the Cloud Storage fake as a child python3 process and gives tests a gateway that talks to
 * it over loopback HTTP. Start makes the keys, picks the port and spawns the script; it has to
 * succeed before the other calls, which build their URLs from that port. Tests steer the fake
 * through call and its /_fake/ paths, beside the gateway's own traffic. The suite fixture holds
 * one fake and one gateway in static members that its tests share.
 */
#include "cmd/gateway/gcs/testing/fake_gcs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "s3client/testing/loopback.h"
#include "s3client/transport.h"

namespace vorerero::cmd::gcs::testing {

namespace {

struct rsaKey {
  std::string pem, n, e;
};

// The public half leaves as two hexadecimal numbers, the form in which Start puts it on the
// script's command line. A failed generation gives an empty pem, which Start tests for.
rsaKey newKey() {
  rsaKey k;
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  if (pkey == nullptr) return k;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied into pem before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  k.pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  for (auto [name, out] : {std::pair{OSSL_PKEY_PARAM_RSA_N, &k.n}, std::pair{OSSL_PKEY_PARAM_RSA_E, &k.e}}) {
    // Starting from null makes EVP_PKEY_get_bn_param allocate a new number on this pass.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    char* hex = BN_bn2hex(bn);
    *out = hex;
    OPENSSL_free(hex);
    BN_free(bn);
  }
  EVP_PKEY_free(pkey);
  return k;
}

}  // namespace

std::string NewPrivateKeyPEM() { return newKey().pem; }

std::string FakeGCS::Start(int tokenLifetime) {
  rsaKey key = newKey();
  if (key.pem.empty()) return "RSA key generation failed";
  privateKey_ = key.pem;
  // The script is not told of this second key, so a grant signed with it does not match the
  // modulus passed as --rsa-n.
  foreignKey_ = newKey().pem;
  port_ = s3client::testing::FreeLoopbackPort();
  pid_ = s3client::testing::SpawnQuiet({"python3", VORERERO_FAKE_GCS_SCRIPT, "--port", std::to_string(port_),
                                        "--project", kProject, "--email", kEmail, "--rsa-n", key.n, "--rsa-e", key.e,
                                        "--token-lifetime", std::to_string(tokenLifetime)});
  if (pid_ < 0) return "python3 is not on the PATH";
  return s3client::testing::WaitUntilAnswering(pid_, port_, "fake_gcs.py");
}

void FakeGCS::Stop() {
  // Lets the destructor follow an explicit Stop. kill would take 0 for the caller's process group
  // and -1 for all processes it may signal, so neither may reach it.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // waitpid blocks until the child has ended and reaps it, so no zombie stays behind.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

FakeGCS::~FakeGCS() { Stop(); }

std::string FakeGCS::KeyFile(bool foreign) const {
  nlohmann::json j = {{"type", "service_account"}, {"project_id", kProject},
                      {"private_key_id", "k1"},    {"private_key", foreign ? foreignKey_ : privateKey_},
                      {"client_email", kEmail},    {"token_uri", Endpoint() + "/token"}};
  return j.dump();
}

// A failed exchange or body read gives "", and the reply's status is not looked at, so callers
// can't tell a refused control request from an accepted one.
std::string FakeGCS::call(const std::string& method, const std::string& path, const std::string& body) const {
  static const auto transport = s3client::DefaultTransport(false);
  s3client::http::Request req;
  req.Method = method;
  req.Url.Scheme = "http";
  req.Url.Host = "127.0.0.1:" + std::to_string(port_);
  req.Url.Path = path;
  if (!body.empty()) {
    req.Body = std::make_shared<io::StringReader>(body);
    req.ContentLength = static_cast<int64_t>(body.size());
  }
  auto resp = transport->RoundTrip(req);
  if (!resp) return {};
  auto data = io::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  return data ? *data : std::string();
}

nlohmann::json FakeGCS::Stats() const {
  std::string body = call("GET", "/_fake/stats", "");
  return nlohmann::json::parse(body.empty() ? "{}" : body);
}

void FakeGCS::SetFaults(const nlohmann::json& faults) const { (void)call("POST", "/_fake/faults", faults.dump()); }

void FakeGCS::Release() const { (void)call("POST", "/_fake/release", ""); }

std::shared_ptr<gcsGateway> FakeGCS::NewGateway(bool anonymous, RequestLogHooks hooks) const {
  auto layer =
      NewObjectLayer("gcs", Endpoint(), "", KeyFile(), anonymous, s3client::DefaultTransport(false), std::move(hooks));
  if (!layer) return nullptr;
  return std::dynamic_pointer_cast<gcsGateway>(*layer);
}

void FakeGCSSuite::SetUpTestSuite() {
  fake_ = std::make_unique<FakeGCS>();
  // A failure is kept rather than asserted here, so that SetUp can report it in the tests
  // themselves.
  startError_ = fake_->Start();
  if (startError_.empty()) gw_ = fake_->NewGateway();
}

void FakeGCSSuite::TearDownTestSuite() {
  // The gateway goes first, while the fake it talks to still runs; resetting fake_ stops the
  // process.
  gw_.reset();
  fake_.reset();
}

void FakeGCSSuite::SetUp() {
  ASSERT_TRUE(startError_.empty()) << startError_;
  ASSERT_TRUE(gw_);
  fake_->SetFaults(nlohmann::json::array());
}

std::string FakeGCSSuite::NewBucket() {
  // The process id keeps names of parallel test processes apart and the counter those within one:
  // "bucket-4711-0", then "bucket-4711-1".
  static std::atomic<int> n{0};
  std::string name = "bucket-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  Error err = gw_->MakeBucketWithLocation(ctx_, name, "");
  EXPECT_FALSE(err) << err.Message();
  return name;
}

std::vector<std::string> FakeGCSSuite::AllNames(const std::string& bucket) {
  std::vector<std::string> names;
  std::string marker;
  for (;;) {
    // Hidden names are asked for by their prefix, a page at a time from the last name seen; the
    // listing without a prefix follows below. A failed listing ends its pass and keeps the names
    // found so far.
    auto page = gw_->ListObjects(ctx_, bucket, std::string(kHiddenPrefix), marker, "", 1000);
    if (!page) break;
    for (const ObjectInfo& o : page->Objects) names.push_back(o.Name);
    if (!page->IsTruncated || page->Objects.empty()) break;
    marker = page->Objects.back().Name;
  }
  auto page = gw_->ListObjects(ctx_, bucket, "", "", "", 1000);
  if (page) {
    for (const ObjectInfo& o : page->Objects) names.push_back(o.Name);
  }
  return names;
}

}  // namespace vorerero::cmd::gcs::testing
