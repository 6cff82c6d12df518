/*
 * Tests the curl transport over real loopback sockets, for the size limit on replies and for
 * cancellation. oneReplyServer makes a self-signed certificate, writes it to the file the
 * transport is told to trust and answers one TLS client from its own thread. It listens through a
 * silentServer, which the second test uses alone as a server that says nothing. Each
 * oneReplyServer needs a client to connect, because its destructor waits for the serving thread.
 */
#include "cmd/acme/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace vorerero::acme {
namespace {

// A loopback port that accepts and never answers: a certificate authority
// that hangs.
class silentServer {
 public:
  silentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back. A client can
    // connect without any accept() call: the kernel completes the TCP handshake and queues the
    // connection.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~silentServer() { ::close(fd_); }
  silentServer(const silentServer&) = delete;
  silentServer& operator=(const silentServer&) = delete;
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An HTTPS server on loopback that answers one request with a body of
// the given size, under a self-signed certificate for 127.0.0.1 written
// to caFile().
class oneReplyServer {
 public:
  explicit oneReplyServer(size_t bodySize) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert_), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("ca.test"), -1, -1, 0);
    X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
    X509_set_pubkey(cert_, key_);
    // The URL names the host by address, which is matched against the certificate's IP entries;
    // the CN alone would not pass.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert_, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert_, key_, EVP_sha256());
    std::FILE* f = std::fopen(caFile_.c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);
    // Started last, because serve() uses key_ and cert_. The certificate file is also complete
    // before a caller can ask for its path.
    thread_ = std::thread([this, bodySize] { serve(bodySize); });
  }
  ~oneReplyServer() {
    // Joined before the frees, since serve() may still be using the key and the certificate.
    thread_.join();
    std::remove(caFile_.c_str());
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  oneReplyServer(const oneReplyServer&) = delete;
  oneReplyServer& operator=(const oneReplyServer&) = delete;
  std::string url() const { return "https://127.0.0.1:" + std::to_string(listener_.port()) + "/dir"; }
  const std::string& caFile() const { return caFile_; }

 private:
  void serve(size_t bodySize) {
    // The client hangs up on bodies past its limit: the socket BIO's write
    // then fails with EPIPE on this thread instead of ending the binary.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int fd = ::accept(listener_.fd(), nullptr, nullptr);
    if (fd < 0) return;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert_);
    SSL_CTX_use_PrivateKey(ctx, key_);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char b[1024];
      for (int n; head.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, b, sizeof b)) > 0;) {
        head.append(b, static_cast<size_t>(n));
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
      reply.append(bodySize, 'x');
      // The client may hang up part way: what it read is what matters.
      for (size_t at = 0; at < reply.size();) {
        int n = SSL_write(ssl, reply.data() + at, static_cast<int>(std::min<size_t>(reply.size() - at, 65536)));
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    }
    // SSL_set_fd leaves the descriptor with its caller, so it is closed separately afterwards.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }

  silentServer listener_;  // accepts; serve() answers
  std::string caFile_ = ::testing::TempDir() + "acme-transport-ca-" + std::to_string(::getpid()) + ".pem";
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::thread thread_;
};

TEST(CurlTransport, ARepliesBodyPastTheLimitFailsTheRequest) {
  // The limit is 1 << 20 = 1048576 bytes: a body of exactly that size passes, and 1048577 is the
  // smallest one refused. Each case gets a new server, as one answers a single connection.
  struct {
    size_t size;
    bool ok;
  } cases[] = {{4096, true}, {1 << 20, true}, {(1 << 20) + 1, false}, {8 << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    oneReplyServer ca(c.size);
    auto r = NewCurlTransport(ca.caFile())->Do(Context::Background(), "GET", ca.url(), "");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Status, 200);
      EXPECT_EQ(r->Body, std::string(c.size, 'x'));
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("longer than"), std::string::npos) << r.error().Message();
    }
  }
}

TEST(CurlTransport, ACancelledContextEndsARequestThatHangs) {
  silentServer ca;
  // No extra CA is needed: the TLS handshake waits for a server that never sends its certificate.
  auto t = NewCurlTransport("");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = t->Do(ctx, "GET", "https://127.0.0.1:" + std::to_string(ca.port()) + "/dir", "");
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions: ASSERT_FALSE leaves the function when it fails, and destroying a
  // std::thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_LT(took, std::chrono::seconds(10));  // the request's own timeout is 30 s
}

}  // namespace
}  // namespace vorerero::acme
