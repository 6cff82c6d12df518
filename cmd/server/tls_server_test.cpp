// The TLS accept path: certificates asked per handshake of a source that
// may answer late, the "acme-tls/1" handshake that serves no HTTP, and a
// client's close_notify ending its request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/http_server.h"

namespace vorerero::cmd {
namespace {

// A self-signed P-256 certificate for name.
std::shared_ptr<const TLSCertificate> selfSigned(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::hash<std::string>{}(name)&0xffff));
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    std::string s(d, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  auto c = std::make_shared<TLSCertificate>();
  c->CertPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c->KeyPEM = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// A TLS client over a blocking socket.
class TLSClient {
  // A write to a server that already closed (a refused handshake's alert,
  // a request after a validation) fails instead of ending the test binary:
  // the socket BIO cannot ask the kernel for no SIGPIPE, so this thread
  // blocks it and takes the one raised.
  template <class F>
  static bool quietPipe(F write) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const bool ok = write();
    const timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
  }

 public:
  TLSClient(const std::string& addr, const char* sni, const char* alpn = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (sni != nullptr) SSL_set_tlsext_host_name(ssl_, sni);
    if (alpn != nullptr) {
      std::string wire = std::string(1, static_cast<char>(std::strlen(alpn))) + alpn;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
    }
    handshaken_ = quietPipe([&] { return SSL_connect(ssl_) == 1; });
  }
  ~TLSClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  bool handshaken() const { return handshaken_; }
  // The CN of the certificate the server gave.
  std::string peerName() const {
    X509* x = SSL_get1_peer_certificate(ssl_);
    if (x == nullptr) return "";
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    X509_free(x);
    return cn;
  }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return {reinterpret_cast<const char*>(p), n};
  }
  bool send(std::string_view s) {
    return quietPipe([&] { return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) > 0; });
  }
  // What arrives until the peer closes (or 10 s pass).
  std::string readAll() {
    std::string out;
    char b[4096];
    // A read that fails may answer with an alert: a write too.
    quietPipe([&] {
      for (int n; (n = SSL_read(ssl_, b, sizeof b)) > 0;) out.append(b, static_cast<size_t>(n));
      return true;
    });
    return out;
  }
  // What arrives up to and with the first `end` (or all, at a failed read).
  std::string readUntil(std::string_view end) {
    std::string out;
    char b[4096];
    quietPipe([&] {
      while (out.find(end) == std::string::npos) {
        const int n = SSL_read(ssl_, b, sizeof b);
        if (n <= 0) break;
        out.append(b, static_cast<size_t>(n));
      }
      return true;
    });
    return out;
  }
  // close_notify, with the TCP connection left open.
  void closeNotify() {
    quietPipe([&] { return SSL_shutdown(ssl_) >= 0; });
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
};

class Running {
 public:
  explicit Running(ServerOptions o) {
    o.Addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(std::move(o));
    task_ = std::async(std::launch::async, [this] { return server_->Start(); });
    EXPECT_TRUE(server_->WaitListening(std::chrono::seconds(5)));
  }
  ~Running() {
    (void)server_->Shutdown();
    (void)task_.get();
  }
  std::string addr() { return server_->ListenAddr(); }

 private:
  std::unique_ptr<Server> server_;
  std::future<Error> task_;
};

// Answers "slow.test" only when released, from another thread; every
// other allowed name at once; "refused.test" with an error.
class scriptedSource final : public CertificateSource {
 public:
  std::mutex mu;
  std::vector<ClientHelloInfo> asked;
  std::vector<CertificateCallback> slow;
  void GetCertificate(const ClientHelloInfo& hello, CertificateCallback done) override {
    {
      std::lock_guard lock(mu);
      asked.push_back(hello);
      if (hello.ServerName == "slow.test") {
        slow.push_back(std::move(done));
        return;
      }
    }
    if (hello.ServerName == "refused.test" || hello.ServerName.empty())
      return done(Unexpected(errors::New("not ours")));
    done(selfSigned(hello.ACMEChallenge ? "challenge:" + hello.ServerName : hello.ServerName));
  }
  void releaseSlow() {
    std::vector<CertificateCallback> all;
    {
      std::lock_guard lock(mu);
      all.swap(slow);
    }
    std::thread([all = std::move(all)] {
      for (const auto& d : all) d(selfSigned("slow.test"));
    }).join();
  }
  size_t slowWaiting() {
    std::lock_guard lock(mu);
    return slow.size();
  }
};

const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

TEST(TLSServer, EachHandshakeGetsTheCertificateOfItsName) {
  auto source = std::make_shared<scriptedSource>();
  ServerOptions o;
  o.Certificates = source;
  o.ExtraProtocols = {"acme-tls/1"};
  o.IOThreads = 1;  // a waiting handshake that held the loop would stall the others
  o.Handler = [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(std::span<const char>("ok", 2));
  };
  Running s(o);

  // Waits in the event loop while other names are served.
  auto slow = std::async(std::launch::async, [&] {
    TLSClient c(s.addr(), "slow.test");
    return c.handshaken() ? c.peerName() : std::string("failed");
  });
  for (int i = 0; i < 500 && source->slowWaiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(source->slowWaiting(), 1U);
  {
    TLSClient c(s.addr(), "fast.test");
    ASSERT_TRUE(c.handshaken());
    EXPECT_EQ(c.peerName(), "fast.test");
    ASSERT_TRUE(c.send(kGet));
    EXPECT_TRUE(c.readAll().starts_with("HTTP/1.1 200"));
  }
  {
    // A validation: the challenge certificate, "acme-tls/1", no HTTP.
    TLSClient c(s.addr(), "fast.test", "acme-tls/1");
    ASSERT_TRUE(c.handshaken());
    EXPECT_EQ(c.peerName(), "challenge:fast.test");
    EXPECT_EQ(c.alpn(), "acme-tls/1");
    c.send(kGet);
    EXPECT_EQ(c.readAll(), "");
  }
  {
    TLSClient refused(s.addr(), "refused.test");
    EXPECT_FALSE(refused.handshaken());
    TLSClient none(s.addr(), nullptr);
    EXPECT_FALSE(none.handshaken());
  }
  source->releaseSlow();
  EXPECT_EQ(slow.get(), "slow.test");
  std::lock_guard lock(source->mu);
  ASSERT_GE(source->asked.size(), 5U);
  EXPECT_EQ(source->asked[1].ServerName, "fast.test");
  EXPECT_FALSE(source->asked[1].ACMEChallenge);
  EXPECT_TRUE(source->asked[2].ACMEChallenge);
  EXPECT_EQ(source->asked[4].ServerName, "");
}

TEST(TLSServer, AHandshakeWaitingForItsCertificateHoldsNoShutdown) {
  auto source = std::make_shared<scriptedSource>();
  ServerOptions o;
  o.Certificates = source;
  o.IOThreads = 1;
  o.Handler = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); };
  auto s = std::make_unique<Running>(o);
  auto client =
      std::async(std::launch::async, [addr = s->addr()] { return TLSClient(addr, "slow.test").handshaken(); });
  for (int i = 0; i < 500 && source->slowWaiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(source->slowWaiting(), 1U);
  // The source has not answered and keeps its callback: the server stops
  // anyway, and the late answer finds nothing to resume.
  auto stopped = std::async(std::launch::async, [&] { s.reset(); });
  const bool stoppedFirst = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  source->releaseSlow();
  stopped.get();
  EXPECT_TRUE(stoppedFirst);
  EXPECT_FALSE(client.get());
}

TEST(TLSServer, CloseNotifyEndsTheRequestContext) {
  std::promise<Error> ended;
  std::promise<void> started;
  ServerOptions o;
  o.Certificate = selfSigned("fixed.test");
  o.Handler = [&](http::ResponseWriter&, http::Request& r) {
    started.set_value();
    bool done = r.Ctx.WaitFor(std::chrono::seconds(10));
    ended.set_value(done ? r.Ctx.Err() : errors::New("not ended"));
  };
  Running s(o);
  TLSClient c(s.addr(), "fixed.test");
  ASSERT_TRUE(c.handshaken());
  ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  started.get_future().wait();
  c.closeNotify();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(errors::Is(f.get(), ErrCanceled));
}

// Through TLS, which reads ahead into a buffer of its own, a body reaches
// its reader byte for byte whatever the reader's size, and the requests
// pipelined behind it are served, none read as body.
TEST(TLSServer, BodiesAndThePipelineBehindThemArriveWhole) {
  ServerOptions o;
  o.Certificate = selfSigned("fixed.test");
  o.Handler = [](http::ResponseWriter& w, http::Request& r) {
    std::vector<char> buf(std::stoul(r.URL.Path.substr(1)));
    std::string all;
    for (;;) {
      auto n = r.Body->Read(buf);
      if (!n) return (void)w.Write(std::string_view("failed"));
      if (*n == 0) break;
      all.append(buf.data(), *n);
    }
    (void)w.Write(fmt::format("ok {} {:x}", all.size(), std::hash<std::string>{}(all)));
  };
  Running s(o);
  std::string big(size_t{100} * 1024 + 7, '\0');
  std::mt19937 rng(7);
  for (char& ch : big) ch = static_cast<char>(rng());
  const auto ok = [](std::string_view b) {
    return fmt::format("ok {} {:x}", b.size(), std::hash<std::string_view>{}(b));
  };
  for (size_t readerSize : {size_t{13}, size_t{65536}, size_t{150000}}) {
    SCOPED_TRACE(fmt::format("read {} at a time", readerSize));
    TLSClient c(s.addr(), "fixed.test");
    ASSERT_TRUE(c.handshaken());
    const std::string head = fmt::format("PUT /{} HTTP/1.1\r\nHost: h\r\n", readerSize);
    ASSERT_TRUE(
        c.send(fmt::format("{}Content-Length: {}\r\n\r\n{}", head, big.size(), big) +
               fmt::format("{}Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", head, big.size(), big) +
               head + "Content-Length: 5\r\nConnection: close\r\n\r\nhello"));
    const std::string replies = c.readAll();
    const size_t first = replies.find(ok(big));
    ASSERT_NE(first, std::string::npos) << replies;
    const size_t second = replies.find(ok(big), first + 1);
    ASSERT_NE(second, std::string::npos) << replies;
    EXPECT_NE(replies.find(ok("hello"), second), std::string::npos) << replies;
  }
}

// The next request arrives while its predecessor's handler still works (its
// reply already sent): the watch reads it through TLS, and the head's read
// must not start on the stream before that read ends. The handler lingers a
// varied moment to sweep the window; every reply must be whole and in order.
TEST(TLSServer, ARequestReadByTheWatchStartsTheNextExchange) {
  ServerOptions o;
  o.Certificate = selfSigned("fixed.test");
  o.Handler = [](http::ResponseWriter& w, http::Request& r) {
    const std::string n = r.URL.Path.substr(1);
    (void)w.Write(fmt::format("reply {} end", n));
    (void)w.Flush();
    std::this_thread::sleep_for(std::chrono::microseconds(std::stoi(n) % 7 * 150));
  };
  Running s(o);
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  constexpr int kClients = 4;
  constexpr int kRequests = 150;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      TLSClient c(s.addr(), "fixed.test");
      if (!c.handshaken()) return;
      for (int i = 0; i < kRequests; ++i) {
        const int n = t * 1000 + i;
        if (!c.send(fmt::format("GET /{} HTTP/1.1\r\nHost: h\r\n\r\n", n))) return;
        const std::string want = fmt::format("reply {} end", n);
        const std::string got = c.readUntil("0\r\n\r\n");
        if (got.find(want) == std::string::npos) return;
        whole.fetch_add(1);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(whole.load(), kClients * kRequests);
}

}  // namespace
}  // namespace vorerero::cmd
