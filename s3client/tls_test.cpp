// TLS verification is always on: a loopback TLS server (openssl s_server
// with a certificate made for the test) is reached only when its
// certificate is among the trusted roots.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "s3client/client.h"
#include "s3client/testing/loopback.h"

namespace s3client {
namespace {

using vorerero::Context;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("s3client-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    const std::string key = (dir_ / "key.pem").string();
    pid_t gen =
        testing::SpawnQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert_});
    ASSERT_GT(gen, 0) << "openssl is not on the PATH";
    int status = 0;
    ::waitpid(gen, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    port_ = testing::FreeLoopbackPort();
    server_ = testing::SpawnQuiet({"openssl", "s_server", "-quiet", "-www", "-accept",
                                   "127.0.0.1:" + std::to_string(port_), "-cert", cert_, "-key", key});
    ASSERT_GT(server_, 0);
    for (int i = 0; i < 200; ++i) {
      if (testing::LoopbackAnswers(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "openssl s_server did not start";
  }
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      int status = 0;
      ::waitpid(server_, &status, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // The reply's status; the reply is closed at once, since the server
  // serves one connection at a time.
  Result<int> get(std::shared_ptr<http::RoundTripper> transport) {
    Options o{.Creds = credentials::NewStaticV4("AK", "SK", ""),
              .Secure = true,
              .Transport = std::move(transport),
              .Region = "us-east-1",
              .BucketLookup = BucketLookupType::BucketLookupPath};
    auto c = Client::New("127.0.0.1:" + std::to_string(port_), &o);
    EXPECT_TRUE(c);
    requestMetadata m;
    m.BucketName = "bkt";
    m.BucketLocation = "us-east-1";
    VORERERO_TRY(http::Response resp, c->executeMethod(Context::Background(), "GET", m));
    (void)vorerero::io::ReadAll(*resp.Body);  // -www answers and closes
    closeResponse(&resp);
    return resp.StatusCode;
  }

  std::filesystem::path dir_;
  std::string cert_;
  int port_ = 0;
  pid_t server_ = -1;
};

TEST_F(TlsTest, OnlyTrustedCertificatesAreAccepted) {
  auto trusted = get(NewCurlTransport(TransportOptions{.Secure = true, .CAFile = cert_}));
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(*trusted, 200);

  // The system's roots do not know the test certificate.
  unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(get(DefaultTransport(true)));

  // SSL_CERT_FILE names the roots of the default transport.
  setenv("SSL_CERT_FILE", cert_.c_str(), 1);
  auto fromEnv = get(DefaultTransport(true));
  EXPECT_TRUE(fromEnv) << fromEnv.error().Message();
  setenv("SSL_CERT_FILE", (dir_ / "missing.pem").c_str(), 1);
  EXPECT_FALSE(get(DefaultTransport(true))) << "an unreadable roots file trusts nothing";
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace s3client
