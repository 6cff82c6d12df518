// TLS handshakes per second on loopback: a certificate the manager serves
// from its cache (the ClientHello read, the source asked, the certificate
// set per connection) beside the same certificate as the server's fixed
// chain. One client thread; the ratio is the cost of the per-handshake
// source.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "cmd/acme/certificates.h"
#include "cmd/acme/manager.h"
#include "cmd/server/http_server.h"

namespace vorerero::acme {
namespace {

constexpr const char* kName = "bench.vorerero.test";

// Holds one entry, for kName; other names, the account key included, are a miss, and writes are
// dropped while reporting success.
class memoryCache final : public Cache {
 public:
  explicit memoryCache(std::string entry) : entry_(std::move(entry)) {}
  Result<std::string> Get(const Context&, const std::string& name) override {
    if (name == kName) return entry_;
    return Unexpected(ErrCacheMiss);
  }
  Error Put(const Context&, const std::string&, const std::string&) override { return {}; }
  Error Delete(const Context&, const std::string&) override { return {}; }

 private:
  std::string entry_;
};

struct running {
  std::unique_ptr<cmd::Server> server;
  std::thread thread;
  int port = 0;
  explicit running(cmd::ServerOptions o) {
    o.Addr = "127.0.0.1:0";
    o.Handler = [](http::ResponseWriter&, http::Request&) {};
    server = std::make_unique<cmd::Server>(std::move(o));
    thread = std::thread([s = server.get()] { (void)s->Start(); });
    server->WaitListening(std::chrono::seconds(5));
    port = std::stoi(server->ListenAddr().substr(server->ListenAddr().rfind(':') + 1));
  }
  // Shutdown must come before the join, since the thread is inside Start until then. The join in
  // turn must finish before server is destroyed, because the thread uses a raw pointer to it.
  ~running() {
    (void)server->Shutdown();
    thread.join();
  }
};

// One TCP connection and one handshake, so the measured time includes the connect. A client
// context does not verify the peer by default, so the self-signed certificate is accepted.
bool handshakeOnce(SSL_CTX* ctx, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // The manager picks the certificate by this name and refuses a handshake without one.
    SSL_set_tlsext_host_name(ssl, kName);
    ok = SSL_connect(ssl) == 1;
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the
    // close below is still needed.
    SSL_free(ssl);
  }
  ::close(fd);
  return ok;
}

void run(benchmark::State& state, cmd::ServerOptions opts) {
  running srv(std::move(opts));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);  // full handshakes only
  for (auto _ : state) {
    if (!handshakeOnce(ctx, srv.port)) state.SkipWithError("handshake failed");
  }
  SSL_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

// Made once and shared, so both benchmarks serve the same key and chain and differ only in how the
// server gets them.
std::shared_ptr<const cmd::TLSCertificate> benchCertificate() {
  static auto c = std::make_shared<const cmd::TLSCertificate>(*NewChallengeCertificate(kName, "bench"));
  return c;
}

void BM_HandshakeFixedCertificate(benchmark::State& state) {
  cmd::ServerOptions o;
  o.Certificate = benchCertificate();
  run(state, std::move(o));
}

void BM_HandshakeAutomaticCertificateFromCache(benchmark::State& state) {
  auto cert = benchCertificate();
  ManagerOptions m;
  m.Hosts = {kName};
  // The key goes first and the chain after it, because the manager splits an entry at its first
  // certificate marker.
  m.CertCache = std::make_shared<memoryCache>(cert->KeyPEM + cert->CertPEM);
  m.Client.DirectoryURL = "https://127.0.0.1:9/dir";  // never asked: the cache has the name
  m.Client.HTTP = NewCurlTransport("");
  cmd::ServerOptions o;
  o.Certificates = std::make_shared<Manager>(std::move(m));
  o.ExtraProtocols = {"acme-tls/1"};
  run(state, std::move(o));
}

// Wall time is used because the server's half of the handshake runs on other threads, which the
// CPU time of the benchmark thread would leave out.
BENCHMARK(BM_HandshakeFixedCertificate)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HandshakeAutomaticCertificateFromCache)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace vorerero::acme
