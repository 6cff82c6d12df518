// The one translation unit that compiles Boost.Asio and Beast.
//
// Each connection lives on its own strand of one of the event loops (each
// loop one thread with its own queue: a loop never wakes another). While idle it waits for
// readability with no buffer (a parked connection owns a socket, a timer and
// an empty buffer); the header is read asynchronously into a buffer that
// grows up to MaxHeaderBytes and is released again once drained. The
// handler then runs on a worker; its body reads are asynchronous operations
// started on the strand that the worker waits for, so timeouts, a disconnect
// and the server's stop end them the same way. A plain reply's bytes go out
// from the worker in one non-blocking send; only what the socket does not
// take at once waits on the strand (TLS replies always do). A request costs
// one hand-off, the loop to a worker, when its disconnect watch is still
// waiting at its end: that wait becomes the idle wait. Otherwise the worker
// hands the connection back to the loop.
#include "cmd/server/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "cmd/errors/api_error_response.h"
#include "cmd/metrics/bridge_metrics.h"
#include "cmd/server/client_hello.h"
#include "cmd/server/request_log.h"
#include "cmd/server/websocket_stream.h"
#include "cmd/server/worker_pool.h"
#include "pkg/base/ascii.h"
#include "pkg/base/file_range.h"
#include "pkg/http/testing/response_recorder.h"
#include "pkg/http/websocket.h"

namespace vorerero::cmd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

const Error errHTTPServerNotInitialized = errors::New("server not initialized");
const Error errServerInShutdown = errors::New("http server already in shutdown");
const Error errShutdownTimedOut = errors::New("timed out. some connections are still active. doing abnormal shutdown");

bool isPlainHTTPFirstByte(unsigned char c) {
  // First letters of GET HEAD POST PUT PATCH DELETE CONNECT OPTIONS TRACE PRI.
  switch (c) {
    case 'G':
    case 'H':
    case 'P':
    case 'D':
    case 'C':
    case 'O':
    case 'T':
      return true;
    default:
      return false;
  }
}

std::string plainHTTPOnTLSReply(bool parsed, std::string_view path, std::string_view userAgent, std::string_view host) {
  if (parsed && path == "/" && userAgent.find("Mozilla") != std::string_view::npos) {
    return fmt::format("HTTP/1.0 301 Moved Permanently\r\nLocation: https://{}\r\n\r\n", host);
  }
  return "HTTP/1.1 403 Forbidden\r\n\r\nSSL required";
}

namespace {

Error netError(const beast::error_code& ec) { return errors::New(ec.message()); }

const Error errWrotePastLength = errors::New("wrote more than the declared Content-Length");
const Error errUpgradeAfterReply = errors::New("websocket: the reply has begun");
const Error errUpgradeWithBody = errors::New("websocket: a handshake has no body");
const Error errUpgradeClosed = errors::New("websocket: the connection is closed");
const Error errWroteAfterEnd = errors::New("wrote after the reply ended");
const Error errBodyTimedOut = errors::New("reading the request body: the client sent too slowly");

std::atomic<SendFileFn> sendFileFn{&::sendfile};

// What one read of the request stream asks for.
constexpr size_t kReadAhead = size_t{64} * 1024;
// The longest field value the header parser stores.
constexpr size_t kMaxFieldBytes = 65535;
// Bytes a reply collects before they go out in one write.
constexpr size_t kReplyBuffer = size_t{64} * 1024;
constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";
// The ALPN protocol of TLS-ALPN-01 validations.
constexpr std::string_view kACMETLSProtocol = "acme-tls/1";
// The longest wait for the rest of a ClientHello once its first byte is in.
constexpr auto kHelloWait = std::chrono::seconds(10);
// The longest pause between two looks at a ClientHello still arriving.
constexpr auto kHelloPollMax = std::chrono::milliseconds(200);

// A whole error reply that ends its connection.
std::string errorReplyText(APIErrorCode code, const http::URL& url) {
  http::testing::ResponseRecorder rec;
  WriteErrorResponse(rec, code, url);
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", rec.Code,
                                 std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(rec.Code))));
  for (const auto& [k, vs] : rec.SentHeaders) {
    if (ascii::EqualFold(k, "Content-Length")) continue;  // the document may declare it: framed once, below
    for (const auto& v : vs) text += fmt::format("{}: {}\r\n", k, v);
  }
  text += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", rec.Body.size());
  return text + rec.Body;
}

}  // namespace

void SetSendFileForTesting(SendFileFn fn) { sendFileFn.store(fn != nullptr ? fn : &::sendfile); }

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Closes at once when idle, after the reply when busy (force: at once).
  virtual void Close(bool force) = 0;
};

// Slots for requests whose body is still arriving. Past the bound a request
// waits for a slot, holding no worker, up to maxWaiting of them; a released
// slot passes to the longest waiting. Refuse hands every waiter false.
class BodyGate {
 public:
  using Waiter = std::function<void(bool granted)>;
  enum class Admit { Now, Waiting, Refused };
  BodyGate(size_t max, size_t maxWaiting) : max_(max), maxWaiting_(maxWaiting) {}

  Admit Acquire(Waiter w) {
    std::lock_guard lock(mu_);
    if (held_ < max_) {
      ++held_;
      return Admit::Now;
    }
    if (refusing_ || waiting_.size() >= maxWaiting_) return Admit::Refused;
    waiting_.push_back(std::move(w));
    return Admit::Waiting;
  }
  void Release() {
    Waiter next;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        --held_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next(true);
  }
  void RefuseWaiting() {
    std::deque<Waiter> all;
    {
      std::lock_guard lock(mu_);
      refusing_ = true;
      all.swap(waiting_);
    }
    for (auto& w : all) w(false);
  }

 private:
  const size_t max_;
  const size_t maxWaiting_;
  std::mutex mu_;  // guards everything below
  size_t held_ = 0;
  bool refusing_ = false;
  std::deque<Waiter> waiting_;
};

size_t defaultWorkers(size_t configured) {
  if (configured != 0) return configured;
  return size_t{12} * std::max(1u, std::thread::hardware_concurrency());
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o) : Impl(std::move(o), Context::WithCancel(Context::Background())) {}
  Impl(ServerOptions o, std::pair<Context, CancelFunc> base)
      : opts(std::move(o)),
        maxWorkers(defaultWorkers(opts.MaxWorkers)),
        bodyGate(
            opts.MaxBodyWorkers != 0 ? std::min(opts.MaxBodyWorkers, maxWorkers) : std::max<size_t>(1, maxWorkers / 2),
            opts.MaxQueued),
        pool(maxWorkers, opts.MaxQueued),
        baseCtx(std::move(base.first)),
        cancelAll(std::move(base.second)) {}

  ServerOptions opts;
  // The first event loop, with the acceptors; each loop has one thread and
  // its own connections (no loop shares a queue, so none wakes another).
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<asio::io_context>> moreLoops;  // made by Start
  std::atomic<size_t> nextLoop{0};
  asio::io_context& loopForNext() {
    const size_t i = nextLoop.fetch_add(1, std::memory_order_relaxed) % (moreLoops.size() + 1);
    return i == 0 ? ioc : *moreLoops[i - 1];
  }
  std::vector<std::string> alpn;  // read by handshakes
  std::optional<ssl::context> tls;
  // The parsed form of each certificate a source hands out, parsed once.
  struct nativeCert;
  std::shared_ptr<const nativeCert> nativeOf(const std::shared_ptr<const TLSCertificate>& cert);
  std::mutex nativeMu;  // guards natives
  std::map<const TLSCertificate*, std::pair<std::weak_ptr<const TLSCertificate>, std::shared_ptr<const nativeCert>>>
      natives;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  const size_t maxWorkers;
  // Requests holding a worker (or queued for one) while their body is still
  // arriving.
  BodyGate bodyGate;
  WorkerPool pool;
  Context baseCtx;
  CancelFunc cancelAll;
  std::atomic<uint32_t> inShutdown{0};
  std::atomic<int32_t> requestCount{0};

  mutable std::mutex listenMu;  // guards listening, listenFailed, boundAddr
  mutable std::condition_variable listenCv;
  bool listening = false;
  bool listenFailed = false;
  std::string boundAddr;

  std::mutex connsMu;  // guards conns, keepRunning, drained
  std::condition_variable connsGone;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;
  // The event loop runs until shutdown has closed every connection: a worker
  // finishing a request after the last socket closed still posts its end to
  // the loop, and a loop that had run out of work would never run it.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  bool drained = false;

  void forget(ConnBase* c) {
    std::lock_guard lock(connsMu);
    conns.erase(c);
    if (conns.empty()) {
      connsGone.notify_all();
      if (drained) keepRunning.clear();
    }
  }
  // After shutdown: the loop may end once the last connection is gone.
  void releaseLoopWhenDrained() {
    std::lock_guard lock(connsMu);
    drained = true;
    if (conns.empty()) keepRunning.clear();
  }
  void closeAll(bool force) {
    std::vector<std::shared_ptr<ConnBase>> live;
    {
      std::lock_guard lock(connsMu);
      for (auto& [p, w] : conns) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& c : live) c->Close(force);
  }

  Error setupTLS();
  Error listen();
  void accept(tcp::acceptor& a);
  void onAccepted(tcp::socket s, asio::io_context& loop);
};

// A certificate from a source, parsed into what SSL_use_cert_and_key takes.
struct Server::Impl::nativeCert {
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509) * chain = nullptr;
  nativeCert() = default;
  nativeCert(const nativeCert&) = delete;
  nativeCert& operator=(const nativeCert&) = delete;
  ~nativeCert() {
    X509_free(leaf);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
  }
  bool useIn(SSL* ssl) const { return SSL_use_cert_and_key(ssl, leaf, key, chain, 1) == 1; }

  static std::shared_ptr<const nativeCert> Parse(const TLSCertificate& c) {
    auto n = std::make_shared<nativeCert>();
    std::unique_ptr<BIO, decltype(&BIO_free)> certs(
        BIO_new_mem_buf(c.CertPEM.data(), static_cast<int>(c.CertPEM.size())), BIO_free);
    n->leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
    if (n->leaf == nullptr) return nullptr;
    n->chain = sk_X509_new_null();
    while (X509* x = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) sk_X509_push(n->chain, x);
    ERR_clear_error();  // the end of the chain reads as an error
    std::unique_ptr<BIO, decltype(&BIO_free)> key(BIO_new_mem_buf(c.KeyPEM.data(), static_cast<int>(c.KeyPEM.size())),
                                                  BIO_free);
    n->key = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
    if (n->key == nullptr) return nullptr;
    return n;
  }
};

std::shared_ptr<const Server::Impl::nativeCert> Server::Impl::nativeOf(
    const std::shared_ptr<const TLSCertificate>& cert) {
  std::lock_guard lock(nativeMu);
  auto it = natives.find(cert.get());
  if (it != natives.end() && it->second.first.lock() == cert) return it->second.second;
  auto parsed = nativeCert::Parse(*cert);
  if (!parsed) return nullptr;
  // Certificates replaced by renewals are forgotten as new ones come.
  std::erase_if(natives, [](const auto& e) { return e.second.first.expired(); });
  natives[cert.get()] = {cert, parsed};
  return parsed;
}

namespace {

std::string endpointText(const tcp::endpoint& e) {
  auto a = e.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), e.port());
  return fmt::format("{}:{}", a.to_string(), e.port());
}

void setKeepAlive(tcp::socket& s, std::chrono::seconds period) {
  beast::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = static_cast<int>(period.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  s.set_option(tcp::no_delay(true), ec);
}

// The request head as handlers see it.
void fillRequest(const bhttp::request_parser<bhttp::buffer_body>& p, http::Request& r) {
  const auto& m = p.get();
  r.Method = std::string(m.method_string());
  std::string_view target = m.target();
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  r.URL.RawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  // The path is decoded; a malformed escape keeps its text.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string path;
  path.reserve(rawPath.size());
  for (size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] == '%' && i + 2 < rawPath.size() && hex(rawPath[i + 1]) >= 0 && hex(rawPath[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex(rawPath[i + 1]) * 16 + hex(rawPath[i + 2])));
      i += 2;
    } else {
      path.push_back(rawPath[i]);
    }
  }
  r.URL.Path = std::move(path);
  r.URL.RawPath = std::string(rawPath);
  for (const auto& f : m) {
    http::HeaderAdd(r.Header, std::string(f.name_string()), std::string(f.value()));
  }
  r.Host = std::string(m[bhttp::field::host]);
  http::HeaderDel(r.Header, "Host");
  r.Proto = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (m.chunked()) {
    r.ContentLength = -1;
  } else if (auto n = p.content_length()) {
    r.ContentLength = static_cast<int64_t>(*n);
  } else {
    r.ContentLength = 0;
  }
}

// Refused before any handler runs: a Transfer-Encoding whose last coding is
// not chunked (its body length cannot be known, and a proxy in front may
// frame it otherwise), and a Host that is repeated or, in HTTP/1.1, missing.
bool unambiguousHead(const bhttp::request<bhttp::buffer_body>& m) {
  if (m.count(bhttp::field::transfer_encoding) > 0 && !m.chunked()) return false;
  size_t hosts = m.count(bhttp::field::host);
  return hosts == 1 || (hosts == 0 && m.version() < 11);
}

template <class Stream>
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  template <class... A>
  Conn(Server::Impl& srv, asio::io_context& loop, tcp::socket s, A&&... a)
      : srv_(srv),
        loop_(loop),
        stream_(std::move(s), std::forward<A>(a)...),
        idleTimer_(lowest().get_executor()),
        deadlineTimer_(lowest().get_executor()),
        bodyTimer_(lowest().get_executor()) {
    // A head, or a chunk header (which has no limit of its own), plus one
    // read ahead: a peer cannot make the buffer grow past it.
    buf_.max_size(srv_.opts.MaxHeaderBytes + kReadAhead);
    beast::error_code ec;
    auto remote = socket().remote_endpoint(ec);
    if (!ec) remoteAddr_ = endpointText(remote);
  }
  ~Conn() override { srv_.forget(this); }

  // The parser throws on a field longer than it can store (65535 bytes),
  // which would end the process: a head that could hold one is refused as
  // too large instead.
  uint32_t headLimit() const {
    return static_cast<uint32_t>(std::min<size_t>(srv_.opts.MaxHeaderBytes, kMaxFieldBytes));
  }

  void Begin() {
    auto self = this->shared_from_this();
    asio::dispatch(lowest().get_executor(), [self] {
      if constexpr (isTLS) {
        self->checkFirstByte();
      } else {
        self->waitIdle();
      }
    });
  }

  void Close(bool force) override {
    auto self = this->shared_from_this();
    asio::post(lowest().get_executor(), [self, force] {
      {
        std::lock_guard lock(self->stateMu_);
        if (self->busy_ && !force) {
          self->closeAfterReply_ = true;
          return;
        }
      }
      self->closeSocket();
    });
  }

  // Worker side: the body and the reply.
  class Body;
  class Writer;

 private:
  static constexpr bool isTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  tcp::socket& socket() { return lowest().socket(); }

  // Never waits for a worker: a send in progress (a sendfile may sit in a
  // read of hung storage) keeps the descriptor open, and its end closes it.
  void closeSocket() {
    {
      std::lock_guard lock(stateMu_);
      closed_ = true;
    }
    idleTimer_.cancel();
    deadlineTimer_.cancel();
    beast::error_code ec;
    bool sending = false;
    {
      std::lock_guard lock(fdMu_);
      fdClosed_ = true;
      sending = sending_ > 0;
      closeDeferred_ = sending;
    }
    // The peer learns at once; the number stays ours until the close.
    socket().shutdown(tcp::socket::shutdown_both, ec);
    if (sending) {
      socket().cancel(ec);
      return;
    }
    socket().close(ec);
  }

  // Worker: the descriptor for one send, or none once the close has begun.
  // The lock covers only this bookkeeping, never the send itself.
  std::optional<int> beginSend() {
    std::lock_guard lock(fdMu_);
    if (fdClosed_) return std::nullopt;
    ++sending_;
    return socket().native_handle();
  }
  void endSend() {
    {
      std::lock_guard lock(fdMu_);
      if (--sending_ > 0 || !closeDeferred_) return;
      closeDeferred_ = false;
    }
    auto self = this->shared_from_this();
    asio::post(lowest().get_executor(), [self] {
      beast::error_code ec;
      self->socket().close(ec);
    });
  }

  // Worker: as much of data as the socket takes now, without waiting.
  std::pair<beast::error_code, size_t> sendNow(std::string_view data) {
    auto fd = beginSend();
    if (!fd) return {asio::error::operation_aborted, 0};
    size_t sent = 0;
    beast::error_code result;
    while (sent < data.size()) {
      ssize_t n = ::send(*fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        result = beast::error_code(errno, boost::system::system_category());
        break;
      }
    }
    endSend();
    return {result, sent};
  }

  // Worker: as much of the file range as the socket takes now; advances r.
  std::pair<beast::error_code, int64_t> sendFileNow(io::FileRange& r) {
    auto fd = beginSend();
    if (!fd) return {asio::error::operation_aborted, 0};
    // Asio leaves a socket non-blocking once it has read from it; a send of
    // ours must never block whatever it did.
    if (!nonBlocking_) {
      if (int fl = ::fcntl(*fd, F_GETFL); fl >= 0 && (fl & O_NONBLOCK) == 0) ::fcntl(*fd, F_SETFL, fl | O_NONBLOCK);
      nonBlocking_ = true;
    }
    // sendfile has no MSG_NOSIGNAL: a peer that is gone raises SIGPIPE on
    // this thread, so it is blocked here and a pending one taken back.
    sigset_t sigpipe;
    sigset_t old;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe, &old);
    auto result = sendFileTo(*fd, r);
    if (result.first == boost::system::errc::broken_pipe) {
      timespec none{};
      (void)sigtimedwait(&sigpipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    endSend();
    return result;
  }
  static std::pair<beast::error_code, int64_t> sendFileTo(int fd, io::FileRange& r) {
    int64_t sent = 0;
    while (r.Length > 0) {
      off_t off = r.Offset;
      ssize_t n = sendFileFn.load(std::memory_order_relaxed)(fd, r.Fd, &off,
                                                             static_cast<size_t>(std::min<int64_t>(r.Length, 1 << 30)));
      if (n > 0) {
        sent += n;
        r.Offset += n;
        r.Length -= n;
      } else if (n == 0) {
        return {asio::error::eof, sent};  // the file ended early
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else {
        return {beast::error_code(errno, boost::system::system_category()), sent};
      }
    }
    return {{}, sent};
  }

  // Strand: waits until the socket takes more bytes, at most WriteTimeout.
  template <class Handler>
  void waitWritable(Handler&& h) {
    auto self = this->shared_from_this();
    idleTimer_.expires_after(srv_.opts.WriteTimeout);
    idleTimer_.async_wait([self](beast::error_code ec) {
      if (!ec) self->lowest().cancel();
    });
    socket().async_wait(tcp::socket::wait_write, [self, h = std::forward<Handler>(h)](beast::error_code ec) mutable {
      self->idleTimer_.cancel();
      h(ec, 0);
    });
  }

  // TLS port: plain HTTP gets a fixed answer, a handshake goes on.
  void checkFirstByte() {
    auto self = this->shared_from_this();
    idleTimer_.expires_after(std::chrono::seconds(3));
    idleTimer_.async_wait([self](beast::error_code ec) {
      if (!ec) self->closeSocket();
    });
    socket().async_wait(tcp::socket::wait_read, [self](beast::error_code ec) {
      self->idleTimer_.cancel();
      if (ec || self->isClosed()) return self->closeSocket();
      unsigned char c = 0;
      beast::error_code pec;
      size_t n = self->socket().receive(asio::buffer(&c, 1), tcp::socket::message_peek, pec);
      if (pec || n == 0) return self->closeSocket();
      if (isPlainHTTPFirstByte(c)) return self->answerPlainText();
      if (self->srv_.opts.Certificates) return self->readClientHello(std::chrono::steady_clock::now() + kHelloWait);
      self->handshake();
    });
  }

  void answerPlainText() {
    if constexpr (isTLS) {
      auto self = this->shared_from_this();
      parser_.emplace();
      parser_->header_limit(headLimit());
      lowest().expires_after(std::chrono::seconds(3));
      bhttp::async_read_header(lowest(), buf_, *parser_, [self](beast::error_code ec, size_t) {
        const auto& m = self->parser_->get();
        std::string target = ec ? "" : std::string(m.target());
        auto reply = std::make_shared<std::string>(
            plainHTTPOnTLSReply(!ec, target, ec ? "" : std::string(m[bhttp::field::user_agent]),
                                ec ? "" : std::string(m[bhttp::field::host])));
        asio::async_write(self->lowest(), asio::buffer(*reply),
                          [self, reply](beast::error_code, size_t) { self->closeSocket(); });
      });
    }
  }

  void handshake() {
    if constexpr (isTLS) {
      auto self = this->shared_from_this();
      lowest().expires_after(srv_.opts.ReadTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return self->closeSocket();
        // A validation's handshake is all it asks for: no HTTP follows.
        if (self->negotiated(kACMETLSProtocol)) return self->closeSocket();
        self->waitIdle();
      });
    }
  }

  // TLS with a certificate source: the ClientHello is peeked at (left for
  // the handshake to read) from the event loop, and the source is asked
  // for the certificate its server name needs; until it answers, the
  // connection holds no thread. A hello that arrives in pieces is peeked
  // at again shortly, up to the deadline.
  void readClientHello(std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(5)) {
    if constexpr (isTLS) {
      std::string bytes(kMaxClientHello, '\0');
      ssize_t n = ::recv(socket().native_handle(), bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return closeSocket();
      if (n == 0) return closeSocket();
      bytes.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
      ClientHello hello = ParseClientHello(bytes);
      if (hello.State == ClientHello::Status::kInvalid) return closeSocket();
      if (hello.State == ClientHello::Status::kNeedMore) {
        if (bytes.size() >= kMaxClientHello || std::chrono::steady_clock::now() >= deadline) return closeSocket();
        auto self = this->shared_from_this();
        // The wait grows: a flood of hellos that stall costs few wake-ups.
        idleTimer_.expires_after(wait);
        idleTimer_.async_wait([self, deadline, wait](beast::error_code ec) {
          if (ec || self->isClosed()) return;
          self->readClientHello(deadline, std::min(wait * 2, kHelloPollMax));
        });
        return;
      }
      askCertificate(hello);
    }
  }

  void askCertificate(const ClientHello& hello) {
    if constexpr (isTLS) {
      ClientHelloInfo info{.ServerName = hello.ServerName, .ACMEChallenge = false};
      for (const auto& p : hello.ALPN) info.ACMEChallenge = info.ACMEChallenge || p == kACMETLSProtocol;
      auto self = this->shared_from_this();
      // The source may take as long as an order; the head's timeout bounds it.
      idleTimer_.expires_after(srv_.opts.ReadTimeout);
      idleTimer_.async_wait([self](beast::error_code ec) {
        if (!ec) self->closeSocket();
      });
      // The source holds the connection weakly: one closed while its
      // certificate is still being ordered is gone at once, so it holds
      // neither its memory nor the server's shutdown until the order ends.
      std::weak_ptr<Conn> weak = self;
      srv_.opts.Certificates->GetCertificate(info, [weak](Result<std::shared_ptr<const TLSCertificate>> got) {
        auto self = weak.lock();
        if (!self) return;
        // Inline when the source answers at once (on the strand already).
        asio::dispatch(self->lowest().get_executor(), [self, got = std::move(got)] { self->startHandshakeWith(got); });
      });
    }
  }

  void startHandshakeWith(const Result<std::shared_ptr<const TLSCertificate>>& got) {
    if constexpr (isTLS) {
      idleTimer_.cancel();
      if (isClosed()) return;
      // No certificate: the handshake cannot succeed, and the peer learns
      // that from the closed connection.
      if (!got || !*got) return closeSocket();
      auto native = srv_.nativeOf(*got);
      if (!native || !native->useIn(stream_.native_handle())) return closeSocket();
      handshake();
    }
  }

  bool negotiated(std::string_view protocol) {
    if constexpr (isTLS) {
      const unsigned char* p = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(stream_.native_handle(), &p, &len);
      return std::string_view(reinterpret_cast<const char*>(p), len) == protocol;
    }
    return false;
  }

  // Between requests: no thread, no buffer. A TLS stream reads ahead into
  // its own buffer (a request may already be there while the socket shows
  // nothing), so it waits in the header read instead.
  void waitIdle() {
    if (isClosed()) return;
    if (srv_.inShutdown.load() != 0) return closeSocket();
    // A buffer grown for a body keeps only what it holds of the next
    // request: a client that stalls in it holds no body's room.
    if (buf_.size() == 0 || (!isTLS && buf_.capacity() > 2 * buf_.size())) buf_.shrink_to_fit();
    armDeadline();
    if (isTLS || buf_.size() > 0) return readHeader();
    {
      std::lock_guard lock(stateMu_);
      activeSince_ = std::chrono::steady_clock::now();
    }
    awaitReadable();
  }

  bool isClosed() {
    std::lock_guard lock(stateMu_);
    return closed_;
  }

  // Strand: the one timer of a connection's idle waits and head reads,
  // armed once and moved only when it fires (at most once per
  // ReadTimeout), so that a request arms no timer for them: it closes the
  // connection once it has been idle, or reading a head, for ReadTimeout.
  void armDeadline() {
    if (deadlineArmed_) return;
    deadlineArmed_ = true;
    startDeadline(std::chrono::steady_clock::now() + srv_.opts.ReadTimeout);
  }
  void startDeadline(std::chrono::steady_clock::time_point at) {
    auto self = this->shared_from_this();
    deadlineTimer_.expires_at(at);
    deadlineTimer_.async_wait([self](beast::error_code ec) {
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point next;
      {
        std::lock_guard lock(self->stateMu_);
        if (self->closed_ || self->hijacked_) return;
        // A request in progress has the timeouts of its body and reply.
        next = self->busy_ ? now + self->srv_.opts.ReadTimeout : self->activeSince_ + self->srv_.opts.ReadTimeout;
      }
      if (next <= now) return self->closeSocket();
      self->startDeadline(next);
    });
  }

  void readHeader() {
    auto self = this->shared_from_this();
    parser_.emplace();
    parser_->header_limit(headLimit());
    parser_->body_limit(boost::none);
    {
      std::lock_guard lock(stateMu_);
      activeSince_ = std::chrono::steady_clock::now();
    }
    lowest().expires_never();  // the deadline timer's
    bhttp::async_read_header(stream_, buf_, *parser_, [self](beast::error_code ec, size_t n) {
      if (ec) {
        if (ec == bhttp::error::header_limit) return self->answerAndClose(431, "");
        // A head that does not parse (a conflicting length among them) is
        // answered; a timeout, a reset or a hang-up between requests is not.
        if (ec.category() == beast::error_code(bhttp::error::bad_version).category() &&
            ec != bhttp::error::end_of_stream) {
          return self->answerAndClose(400, "");
        }
        return self->closeSocket();
      }
      if (self->srv_.opts.UpdateBytesRead) self->srv_.opts.UpdateBytesRead(n);
      if (!unambiguousHead(self->parser_->get())) return self->answerAndClose(400, "");
      self->dispatch();
    });
  }

  // A reply written from the event loop; the connection ends after it.
  void answerAndClose(int status, const std::string& body) {
    auto self = this->shared_from_this();
    auto text = std::make_shared<std::string>(
        fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status,
                    std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))), body.size()));
    *text += body;
    lowest().expires_after(srv_.opts.WriteTimeout);
    asio::async_write(stream_, asio::buffer(*text), [self, text](beast::error_code, size_t) { self->closeSocket(); });
  }

  void answerSlowDown() {
    http::Request tmp;
    fillRequest(*parser_, tmp);
    // Refused before the chain: logged and counted here, or an overload
    // would show neither in the access log nor in the request metrics.
    const std::string id = newKSUID();
    const auto start = std::chrono::steady_clock::now();
    logRequest("Frontend", id, "", tmp, 0, 0, {}, {});
    auto self = this->shared_from_this();
    auto text = std::make_shared<std::string>(errorReplyText(ErrSlowDown, tmp.URL));
    lowest().expires_after(srv_.opts.WriteTimeout);
    asio::async_write(
        stream_, asio::buffer(*text), [self, text, id, start, tmp = std::move(tmp)](beast::error_code, size_t) {
          std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
          httpStats().updateStats(tmp.Method, took.count());
          const APIError e = getAPIError(ErrSlowDown);
          size_t head = text->find("\r\n\r\n");
          auto body = static_cast<int64_t>(head == std::string::npos ? 0 : text->size() - head - 4);
          logRequest("Frontend", id, "", tmp, e.HTTPStatusCode, body,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(took), errors::New(e.Description));
          self->closeSocket();
        });
  }

  // A body that is not already in the buffer is still to arrive.
  bool bodyPending() const {
    if (parser_->is_done()) return false;
    auto rest = parser_->content_length_remaining();
    return !rest || buf_.size() < *rest;
  }

  void dispatch() {
    // Made here on the strand before the worker starts: it needs no
    // hand-off to start.
    auto [ctx, cancel] = Context::WithCancel(srv_.baseCtx);
    requestCtx_ = ctx;
    {
      std::lock_guard lock(stateMu_);
      busy_ = true;
      cancelRequest_ = cancel;
    }
    // A request that is all here is watched from now on, from the strand
    // (no hand-off back to it from the worker).
    if (parser_->is_done()) armWatch();
    if (bodyPending()) {
      auto self = this->shared_from_this();
      auto admit = srv_.bodyGate.Acquire([self](bool granted) {
        asio::post(self->lowest().get_executor(), [self, granted] {
          if (!granted) return self->refuse();
          self->bodySlot_ = true;
          self->submit();
        });
      });
      if (admit == BodyGate::Admit::Refused) return refuse();
      if (admit == BodyGate::Admit::Waiting) return;
      bodySlot_ = true;
    }
    submit();
  }

  void submit() {
    auto self = this->shared_from_this();
    if (srv_.pool.TrySubmit([self] { self->serve(); })) return;
    releaseBodySlot();
    refuse();
  }

  // SlowDown from the event loop; the request never reached a worker.
  void refuse() {
    CancelFunc cancel;
    {
      std::lock_guard lock(stateMu_);
      busy_ = false;
      cancel = std::exchange(cancelRequest_, nullptr);
      // The refusal ends the connection: a watch armed for the request
      // must not become an idle wait that reads the next one meanwhile.
      if (watching_ != Watch::kNone) {
        watching_ = Watch::kNone;
        ++watchGen_;
      }
    }
    if (cancel) cancel();
    requestCtx_.reset();
    if (isClosed()) return;
    answerSlowDown();
  }

  // Once the body is in (or the request ends) the worker counts as any.
  void releaseBodySlot() {
    if (!bodySlot_) return;
    bodySlot_ = false;
    srv_.bodyGate.Release();
  }

  // Strand: one read of the body that gives up after wait (the timer ends
  // the read and marks it as expired).
  template <class Handler>
  void readBodySome(std::chrono::steady_clock::duration wait, Handler&& h) {
    auto self = this->shared_from_this();
    bodyExpired_ = false;
    bodyReading_ = true;
    // Beast reads what the buffer's free capacity holds, 512 bytes at the
    // least: a buffer at its head's size handed a body over in 512-byte
    // pieces, a hand-off to the worker each. Room for what the reader takes
    // (one read ahead at most) makes it one read; the buffer shrinks again
    // between requests.
    // A declared body's rest bounds it too: a short body does not buy a
    // read ahead's buffer.
    size_t room = std::min(parser_->get().body().size, kReadAhead);
    if (auto rest = parser_->content_length_remaining()) room = std::min<uint64_t>(room, *rest);
    const size_t want = std::min(buf_.size() + room, buf_.max_size());
    // TLS is left as it was: a watch's read cancelled at the last request's
    // end may still write into the buffer, which a reallocation would move
    // (a chunked body arrived corrupted); TLS reads a record at a time.
    if (!isTLS && buf_.capacity() < want) buf_.reserve(want);
    const uint64_t gen = ++bodyReadGen_;
    lowest().expires_after(srv_.opts.ReadTimeout);
    bodyTimer_.expires_after(wait);
    bodyTimer_.async_wait([self, gen](beast::error_code ec) {
      // A completion queued before the read ended must not cut the next one.
      if (ec || !self->bodyReading_ || self->bodyReadGen_ != gen) return;
      self->bodyExpired_ = true;
      self->lowest().cancel();
    });
    bhttp::async_read_some(stream_, buf_, *parser_,
                           [self, h = std::forward<Handler>(h)](beast::error_code ec, size_t n) mutable {
                             self->bodyReading_ = false;
                             self->bodyTimer_.cancel();
                             h(ec, n);
                           });
  }

  // Runs op(handler) on the strand and waits for its completion.
  template <class Op>
  std::pair<beast::error_code, size_t> runOnStrand(Op op) {
    std::promise<std::pair<beast::error_code, size_t>> done;
    auto fut = done.get_future();
    asio::post(lowest().get_executor(), [&] {
      if (isClosed()) {
        done.set_value({asio::error::operation_aborted, 0});
        return;
      }
      op([&done](beast::error_code ec, size_t n) { done.set_value({ec, n}); });
    });
    return fut.get();
  }

  // While the handler works and the body is read, a peer that hangs up ends
  // the request's Context.
  void watchDisconnect() {
    auto self = this->shared_from_this();
    asio::post(lowest().get_executor(), [self] { self->armWatch(); });
  }
  // Strand: the watch itself.
  void armWatch() {
    {
      std::lock_guard lock(stateMu_);
      if (!busy_) return;
    }
    awaitReadable();
  }
  // Strand: one wait for readability at a time, the disconnect watch while
  // a request is served and the idle wait once it is not: a reply that
  // finds its watch still waiting leaves it waiting for the next request,
  // and the worker has no hand-off back to the strand to make.
  void awaitReadable() {
    uint64_t gen = 0;
    {
      std::lock_guard lock(stateMu_);
      if (closed_ || watching_ != Watch::kNone) return;
      watching_ = Watch::kRead;
      gen = ++watchGen_;
    }
    auto self = this->shared_from_this();
    socket().async_wait(tcp::socket::wait_read, [self, gen](beast::error_code ec) {
      bool idle = false;
      {
        std::lock_guard lock(self->stateMu_);
        if (gen != self->watchGen_) return;  // given up when its request ended
        self->watching_ = Watch::kNone;
        idle = !self->busy_;
      }
      if (idle) {
        if (ec || self->isClosed()) return self->closeSocket();
        return self->readHeader();
      }
      if (ec) return;  // the request's end interrupted it
      unsigned char c = 0;
      beast::error_code pec;
      // Once per connection (an ioctl each time): a flag that stays set.
      if (!self->peekNonBlocking_) {
        self->socket().non_blocking(true, pec);
        self->peekNonBlocking_ = true;
      }
      size_t n = self->socket().receive(asio::buffer(&c, 1), tcp::socket::message_peek, pec);
      if (pec == asio::error::would_block) return self->armWatch();
      // The end of what the client sends (a read of none is eof): a
      // half-close after a complete request still wants its reply, so
      // only a reset or an error to come counts (or the reply's write
      // failing).
      if (pec == asio::error::eof || (!pec && n == 0)) return self->watchHangUp();
      if (pec) return self->hungUp();
      // Data: the next pipelined request, and the watch ends; on TLS it may
      // be the client's close_notify instead, which only TLS can tell.
      if constexpr (isTLS) self->watchThroughTLS();
    });
  }
  // Strand: reads what arrived through TLS into the buffer, where the next
  // request's head is read from. The client's close_notify (eof) ends the
  // request's Context; a TCP half-close without it is watched as above.
  void watchThroughTLS() {
    if constexpr (isTLS) {
      uint64_t gen = 0;
      {
        std::lock_guard lock(stateMu_);
        if (closed_ || !busy_ || watching_ != Watch::kNone) return;
        watching_ = Watch::kRead;
        gen = ++watchGen_;
      }
      if (buf_.size() >= buf_.max_size()) return;  // a pipeline fills it: nothing more is read now
      auto self = this->shared_from_this();
      tlsWatchReading_ = true;
      stream_.async_read_some(buf_.prepare(std::min(kReadAhead, buf_.max_size() - buf_.size())),
                              [self, gen](beast::error_code ec, size_t n) {
                                self->buf_.commit(n);
                                self->tlsWatchReading_ = false;
                                // The request ended meanwhile: what was read
                                // is the next request's, read from here on.
                                if (std::exchange(self->idleAfterWatchRead_, false)) return self->waitIdle();
                                {
                                  std::lock_guard lock(self->stateMu_);
                                  if (gen != self->watchGen_) return;
                                  self->watching_ = Watch::kNone;
                                }
                                if (ec == asio::error::eof) return self->hungUp();
                                if (ec == ssl::error::stream_truncated) return self->watchHangUp();
                                if (ec) return self->hungUp();
                              });
    }
  }
  void watchHangUp() {
    uint64_t gen = 0;
    {
      std::lock_guard lock(stateMu_);
      if (closed_ || !busy_ || watching_ != Watch::kNone) return;
      watching_ = Watch::kHangUp;
      gen = ++watchGen_;
    }
    auto self = this->shared_from_this();
    socket().async_wait(tcp::socket::wait_error, [self, gen](beast::error_code ec) {
      {
        std::lock_guard lock(self->stateMu_);
        if (gen != self->watchGen_) return;
        self->watching_ = Watch::kNone;
      }
      if (ec) return;
      pollfd p{.fd = self->socket().native_handle(), .events = 0, .revents = 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) self->hungUp();
    });
  }
  void hungUp() {
    CancelFunc cancel;
    {
      std::lock_guard lock(stateMu_);
      cancel = cancelRequest_;
    }
    if (cancel) cancel();
  }

  void serve();

  // Worker: hands the connection to a websocket once its handshake is
  // answered. The disconnect watch stops first, so that only the websocket
  // reads from the stream; from then on the server's only part is closing
  // it (shutdown, or the websocket's end). The wait below always ends: the
  // request being served holds a work guard on the loop (serve), so the
  // loop runs the hand-over even after a shutdown that gave up on the
  // request, and finds the connection closed then; the handshake has its
  // time limit.
  Result<std::shared_ptr<http::WebSocketConn>> upgrade(std::chrono::milliseconds timeout) {
    auto self = this->shared_from_this();
    std::promise<Result<std::shared_ptr<http::WebSocketConn>>> accepted;
    auto fut = accepted.get_future();
    asio::post(lowest().get_executor(), [&, self] {
      {
        std::lock_guard lock(stateMu_);
        hijacked_ = true;
        busy_ = false;
        if (closed_) {
          accepted.set_value(Unexpected(errUpgradeClosed));
          return;
        }
        if (watching_ != Watch::kNone) {
          watching_ = Watch::kNone;
          ++watchGen_;
        }
      }
      beast::error_code ec;
      socket().cancel(ec);
      idleTimer_.cancel();
      deadlineTimer_.cancel();
      AcceptWebSocket(
          stream_, [self] { self->Close(true); }, parser_->get(), timeout,
          [&accepted](Result<std::shared_ptr<http::WebSocketConn>> r) { accepted.set_value(std::move(r)); });
    });
    return fut.get();
  }

  // The server outlives its connections: its destructor waits for them.
  Server::Impl& srv_;
  asio::io_context& loop_;  // the connection's event loop (its strand's)
  Stream stream_;
  asio::steady_timer idleTimer_;  // a reply's wait for writability, the TLS port's first byte
  asio::steady_timer deadlineTimer_;
  asio::steady_timer bodyTimer_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  // Strand state, and what the worker reads or ends at the request's end.
  enum class Watch { kNone, kRead, kHangUp };
  std::mutex stateMu_;  // guards the members down to cancelRequest_
  bool closed_ = false;
  bool busy_ = false;
  Watch watching_ = Watch::kNone;
  uint64_t watchGen_ = 0;  // of the wait in progress; a stale one's end is ignored
  bool closeAfterReply_ = false;
  // A websocket took the connection over: the server only closes it.
  bool hijacked_ = false;
  // When the idle wait or the head's read began.
  std::chrono::steady_clock::time_point activeSince_;
  CancelFunc cancelRequest_;
  // Strand only.
  bool deadlineArmed_ = false;
  bool peekNonBlocking_ = false;  // the watch's peeks never block
  // A TLS watch read is in flight: no other read may start on the stream
  // (nor move the buffer it writes into) until it completes.
  bool tlsWatchReading_ = false;
  bool idleAfterWatchRead_ = false;  // its completion starts the idle wait
  bool bodyReading_ = false;
  bool bodyExpired_ = false;
  uint64_t bodyReadGen_ = 0;
  std::string remoteAddr_;             // the peer's "host:port", set once
  std::optional<Context> requestCtx_;  // set before the worker starts, taken by it
  // The descriptor is never closed (and its number reused) under a send.
  std::mutex fdMu_;
  bool fdClosed_ = false;       // guarded by fdMu_: no send may begin
  int sending_ = 0;             // guarded by fdMu_: worker sends in progress
  bool closeDeferred_ = false;  // guarded by fdMu_: the last send's end closes
  bool nonBlocking_ = false;    // worker: the descriptor is known non-blocking
  // Worker state of the request being served.
  bool bodySlot_ = false;      // counted in bodyWorkers
  bool bodyTimedOut_ = false;  // the reply is RequestTimeout, whatever the handler says
};

template <class Stream>
class Conn<Stream>::Body final : public io::Reader {
 public:
  explicit Body(Conn& c, bool expectContinue) : c_(c), expectContinue_(expectContinue) {}

  Result<size_t> Read(std::span<char> out) override {
    if (out.empty()) return size_t{0};
    if (failed_) return Unexpected(failed_);
    if (c_.parser_->is_done()) return size_t{0};
    if (expectContinue_) {
      expectContinue_ = false;
      auto [ec, n] = c_.runOnStrand([&](auto h) {
        c_.lowest().expires_after(c_.srv_.opts.WriteTimeout);
        asio::async_write(c_.stream_, asio::buffer(kContinueReply), std::move(h));
      });
      if (ec) return fail(ec);
    }
    auto& body = c_.parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    // Until a body byte arrives (a chunk header alone is no progress).
    for (;;) {
      auto wait = allowedWait();
      if (wait <= std::chrono::steady_clock::duration::zero()) return timedOut();
      auto began = std::chrono::steady_clock::now();
      auto [ec, n] = c_.runOnStrand([&](auto h) { c_.readBodySome(wait, std::move(h)); });
      waited_ += std::chrono::steady_clock::now() - began;
      if (c_.srv_.opts.UpdateBytesRead && n > 0) c_.srv_.opts.UpdateBytesRead(n);
      if (ec == asio::error::operation_aborted && c_.bodyExpired_) return timedOut();
      if (ec && ec != bhttp::error::need_buffer) return fail(ec);
      size_t got = out.size() - body.size;
      received_ += got;
      if (c_.parser_->is_done()) {
        c_.releaseBodySlot();
        c_.watchDisconnect();
      }
      if (got > 0 || c_.parser_->is_done()) return got;
    }
  }

  bool ExpectContinuePending() const { return expectContinue_; }

 private:
  // The longest the next read may wait: the time between reads, within the
  // floor rate's allowance for what was received so far.
  std::chrono::steady_clock::duration allowedWait() const {
    const auto& o = c_.srv_.opts;
    std::chrono::steady_clock::duration wait = o.BodyReadTimeout;
    if (o.BodyMinRate > 0) {
      auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(received_) / static_cast<double>(o.BodyMinRate)));
      wait = std::min(wait, o.BodyGracePeriod + earned - waited_);
    }
    return wait;
  }
  Result<size_t> timedOut() {
    c_.bodyTimedOut_ = true;
    failed_ = errBodyTimedOut;
    return Unexpected(failed_);
  }
  Result<size_t> fail(const beast::error_code& ec) {
    // A client that stops sending before its body's end sent a short body,
    // which the handlers answer as such (IncompleteBody), not as a failure.
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
      failed_ = errors::Wrap(io::ErrUnexpectedEOF, "reading the request body");
    } else {
      failed_ = errors::Errorf("reading the request body: {}", netError(ec));
    }
    return Unexpected(failed_);
  }
  Conn& c_;
  bool expectContinue_;
  Error failed_;
  uint64_t received_ = 0;
  std::chrono::steady_clock::duration waited_{};
};

template <class Stream>
class Conn<Stream>::Writer final : public http::ResponseWriter,
                                   public io::FileRangeSink,
                                   public ReplyEnder,
                                   public http::WebSocketUpgrader {
 public:
  Writer(Conn& c, const http::URL& url, bool head, bool http10) : c_(c), url_(url), head_(head), http10_(http10) {}

  http::Header& Headers() override { return headers_; }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    if (c_.bodyTimedOut_) {
      // The handler saw a failed read; the client learns why.
      out_ = errorReplyText(ErrRequestTimeout, url_);
      bodyAllowed_ = false;
      keepAlive_ = false;
      (void)send();
      return;
    }
    status_ = status;
    if (continueFirst_) out_ += kContinueReply;
    std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    out_ += fmt::format("HTTP/1.1 {} {}\r\n", status, reason.empty() ? "Status" : reason);
    // A reply that starts before the body was read ends the connection: the
    // rest of the body would have to be read and thrown away first.
    if (!c_.parser_->is_done()) keepAlive_ = false;
    bool noBody = head_ || status == 204 || status == 304 || (status >= 100 && status < 200);
    auto cl = http::HeaderGet(headers_, "Content-Length");
    if (!cl.empty()) {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec == std::errc() && end == cl.data() + cl.size()) {
        declared_ = v;
      } else {
        http::HeaderDel(headers_, "Content-Length");  // not a length: the reply is framed by us
      }
    }
    if (!declared_ && !noBody) {
      if (http10_) {
        keepAlive_ = false;
      } else {
        chunked_ = true;
        http::HeaderSet(headers_, "Transfer-Encoding", "chunked");
      }
    }
    if (!keepAlive_) http::HeaderSet(headers_, "Connection", "close");
    for (const auto& [k, vs] : headers_) {
      if (!http::ValidHeaderFieldName(k)) continue;
      for (const auto& v : vs) {
        out_ += k;
        out_ += ": ";
        out_ += http::SanitizeHeaderValue(v);
        out_ += "\r\n";
      }
    }
    out_ += "\r\n";
    bodyAllowed_ = !noBody;
    if (!bodyAllowed_ || declared_ == 0u) (void)send();  // complete: see Write
  }

  Error Write(std::span<const char> data) override {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return failed_;
    if (ended_ && !data.empty()) return errWroteAfterEnd;
    if (!bodyAllowed_ || data.empty()) return {};
    if (declared_) {
      // Bytes past the declared length would be read as the next reply.
      uint64_t room = *declared_ - written_;
      if (data.size() > room) {
        (void)Write(data.first(static_cast<size_t>(room)));
        return errWrotePastLength;
      }
      written_ += data.size();
    }
    if (chunked_) {
      out_ += fmt::format("{:x}\r\n", data.size());
      out_.append(data.data(), data.size());
      out_ += "\r\n";
    } else {
      out_.append(data.data(), data.size());
    }
    // A reply whose declared length is complete goes out now, before the
    // handler's own work after it (the access log's line): the client does
    // not wait for that.
    if (out_.size() >= kReplyBuffer || (declared_ && written_ == *declared_)) return send();
    return {};
  }

  Error Flush() override {
    if (!wroteHeader_) WriteHeader(200);
    return send();
  }

  // Plain HTTP: the head goes out, then the file from the kernel's page
  // cache (sendfile). TLS and chunked replies read the file into the reply
  // buffer, the one copy they need.
  Error WriteFileRange(const io::FileRange& range) override {
    if (failed_) return failed_;
    if (ended_ && range.Length > 0) return errWroteAfterEnd;
    VORERERO_RETURN_IF_ERROR(io::CheckFileRange(range));
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return failed_;
    if (!bodyAllowed_ || range.Length <= 0) return {};
    io::FileRange r = range;
    Error past;
    if (declared_) {
      uint64_t room = *declared_ - written_;
      if (static_cast<uint64_t>(r.Length) > room) {
        r.Length = static_cast<int64_t>(room);
        past = errWrotePastLength;
      }
    }
    if (isTLS || chunked_) {
      std::unique_ptr<char[]> chunk;
      if (chunked_) chunk = std::make_unique_for_overwrite<char[]>(kReplyBuffer);
      while (r.Length > 0) {
        size_t piece = static_cast<size_t>(std::min<int64_t>(r.Length, kReplyBuffer));
        if (chunked_) {
          std::span<char> buf(chunk.get(), piece);
          VORERERO_RETURN_IF_ERROR(io::ReadFromRange(r, buf));
          VORERERO_RETURN_IF_ERROR(Write(buf));
          continue;
        }
        // Read straight into the reply buffer, whose new bytes are not
        // cleared first.
        const size_t at = out_.size();
        Error err;
        out_.resize_and_overwrite(at + piece, [&](char* p, size_t n) {
          err = io::ReadFromRange(r, std::span<char>(p + at, piece));
          return err ? at : n;
        });
        if (err) {
          failed_ = err;
          return err;
        }
        written_ += piece;
        if (out_.size() >= kReplyBuffer) VORERERO_RETURN_IF_ERROR(send());
      }
      if (declared_ && written_ == *declared_) VORERERO_RETURN_IF_ERROR(send());
      return past;
    }
    VORERERO_RETURN_IF_ERROR(send());
    while (r.Length > 0) {
      auto [ec, n] = c_.sendFileNow(r);
      written_ += static_cast<uint64_t>(n);
      if (c_.srv_.opts.UpdateBytesWritten && n > 0) c_.srv_.opts.UpdateBytesWritten(static_cast<size_t>(n));
      if (!ec && r.Length > 0) ec = c_.runOnStrand([&](auto h) { c_.waitWritable(std::move(h)); }).first;
      if (ec == asio::error::eof) {
        failed_ = io::ErrFileShorterThanRecorded;
        return failed_;
      }
      if (ec) {
        failed_ = errors::Errorf("writing the reply: {}", netError(ec));
        return failed_;
      }
    }
    return past;
  }

  void EndReply() override {
    if (!wroteHeader_) WriteHeader(200);
    if (chunked_ && !ended_) out_ += "0\r\n\r\n";
    ended_ = true;
    (void)send();
  }

  // The end of the reply; false when the connection cannot be kept.
  bool Finish() {
    if (!wroteHeader_) WriteHeader(200);
    if (chunked_ && !ended_) out_ += "0\r\n\r\n";
    ended_ = true;
    // Fewer bytes than declared: the client learns it from the close rather
    // than waiting for the rest.
    if (declared_ && bodyAllowed_ && written_ < *declared_) keepAlive_ = false;
    if (send()) return false;
    return keepAlive_;
  }

  void NoKeepAlive() { keepAlive_ = false; }
  // The reply goes out behind an interim "100 Continue", in the same write.
  void ContinueFirst() { continueFirst_ = true; }

  Result<std::shared_ptr<http::WebSocketConn>> UpgradeWebSocket(std::chrono::milliseconds timeout) override {
    if (wroteHeader_ || upgraded_) return Unexpected(errUpgradeAfterReply);
    if (!c_.parser_->is_done()) {
      // No handshake: refused like any other, never a silent success.
      NoKeepAlive();
      WriteHeader(400);
      return Unexpected(errUpgradeWithBody);
    }
    upgraded_ = true;
    wroteHeader_ = true;
    ended_ = true;
    return c_.upgrade(timeout);
  }
  bool Upgraded() const { return upgraded_; }

 private:
  Error send() {
    if (failed_) return failed_;
    if (out_.empty()) return {};
    beast::error_code ec;
    size_t n = 0;
    if constexpr (!isTLS) std::tie(ec, n) = c_.sendNow(out_);
    if (!ec && n < out_.size()) {
      auto [wec, wn] = c_.runOnStrand([&](auto h) {
        c_.lowest().expires_after(c_.srv_.opts.WriteTimeout);
        asio::async_write(c_.stream_, asio::buffer(out_.data() + n, out_.size() - n), std::move(h));
      });
      ec = wec;
      n += wn;
    }
    if (c_.srv_.opts.UpdateBytesWritten && n > 0) c_.srv_.opts.UpdateBytesWritten(n);
    if (ec) {
      failed_ = errors::Errorf("writing the reply: {}", netError(ec));
      return failed_;
    }
    out_.clear();
    if (out_.capacity() > kReplyBuffer * 2) out_.shrink_to_fit();
    return {};
  }

  Conn& c_;
  const http::URL& url_;
  bool head_;
  bool http10_;
  http::Header headers_;
  std::string out_;
  bool wroteHeader_ = false;
  bool bodyAllowed_ = true;
  bool chunked_ = false;
  std::optional<uint64_t> declared_;  // the Content-Length the handler set
  uint64_t written_ = 0;              // body bytes counted against it
  bool keepAlive_ = true;
  bool continueFirst_ = false;
  bool ended_ = false;     // EndReply: nothing more goes out
  bool upgraded_ = false;  // the connection went to a websocket
  int status_ = 0;
  Error failed_;
};

template <class Stream>
void Conn<Stream>::serve() {
  auto self = this->shared_from_this();
  // The event loop keeps running while a request is served.
  auto guard = asio::make_work_guard(loop_);
  srv_.requestCount.fetch_add(1);
  Context ctx = *requestCtx_;
  requestCtx_.reset();
  CancelFunc cancel;
  {
    std::lock_guard lock(stateMu_);
    cancel = cancelRequest_;
  }
  // Ending the context interrupts a body read or reply write in progress.
  auto interrupt = ctx.OnDone([self] {
    asio::post(self->lowest().get_executor(), [self] {
      bool busy = false;
      {
        std::lock_guard lock(self->stateMu_);
        busy = self->busy_;
      }
      if (busy) self->lowest().cancel();
    });
  });

  http::Request req;
  fillRequest(*parser_, req);
  req.TLS = isTLS;
  req.RemoteAddr = remoteAddr_;
  req.Ctx = ctx;
  // An HTTP/1.0 client's expectation is ignored: it knows no interim replies.
  const bool expectAsked =
      parser_->get().version() >= 11 && beast::iequals(parser_->get()[bhttp::field::expect], "100-continue");
  auto body = std::make_shared<Body>(*this, expectAsked && !parser_->is_done());
  req.Body = body;
  const bool keepAliveAsked = parser_->get().keep_alive();
  Writer w(*this, req.URL, req.Method == "HEAD", req.Proto == "HTTP/1.0");
  if (!keepAliveAsked) w.NoKeepAlive();
  // A client that waits for "100 Continue" with an empty body still gets
  // it: botocore takes a final reply in its place as that of its next
  // request on the connection, and reads the real one as garbage.
  if (expectAsked && parser_->is_done()) w.ContinueFirst();

  if (srv_.inShutdown.load() != 0) {
    w.NoKeepAlive();
    w.WriteHeader(503);
  } else {
    try {
      srv_.opts.Handler(w, req);
    } catch (...) {
      // A library exception that escaped a handler: the connection ends.
      w.NoKeepAlive();
      w.WriteHeader(500);
    }
  }
  if (w.Upgraded()) {
    // The websocket owns the connection now (or its failed handshake was
    // answered and it closes).
    releaseBodySlot();
    interrupt.Reset();
    req.Body.reset();
    body.reset();
    srv_.requestCount.fetch_sub(1);
    cancel();
    return;
  }
  // A body left unread (or refused before 100-continue) ends the connection.
  if (!parser_->is_done()) w.NoKeepAlive();
  // The body is over once the handler returns: a reader slow to take the
  // reply holds no body slot.
  releaseBodySlot();
  bool keep = w.Finish();
  bodyTimedOut_ = false;
  interrupt.Reset();
  req.Body.reset();
  body.reset();
  srv_.requestCount.fetch_sub(1);

  // A kept plain connection whose watch still waits, with nothing of a next
  // request read yet, is idle from here on: that wait is its idle wait, and
  // the deadline timer counts from now.
  if constexpr (!isTLS) {
    bool idle = false;
    {
      std::lock_guard lock(stateMu_);
      if (keep && watching_ == Watch::kRead && !closeAfterReply_ && !closed_ && buf_.size() == 0 &&
          srv_.inShutdown.load() == 0) {
        buf_.shrink_to_fit();
        busy_ = false;
        cancelRequest_ = nullptr;
        activeSince_ = std::chrono::steady_clock::now();
        idle = true;
      }
    }
    if (idle) {
      cancel();
      return;
    }
  }
  asio::post(lowest().get_executor(), [self, keep, cancel = cancel] {
    bool stopWatch = false;
    bool close = false;
    {
      std::lock_guard lock(self->stateMu_);
      self->busy_ = false;
      self->cancelRequest_ = nullptr;
      if (self->watching_ != Watch::kNone) {
        self->watching_ = Watch::kNone;
        ++self->watchGen_;
        stopWatch = true;
      }
      close = !keep || self->closeAfterReply_ || self->closed_;
    }
    cancel();
    if (stopWatch) {
      beast::error_code cec;
      self->socket().cancel(cec);
    }
    if (close) return self->closeSocket();
    // A cancelled TLS read may still be decrypting into the buffer: the
    // next head's read waits for its end (two reads of one TLS stream, or a
    // buffer moved under one, corrupt the stream and the heap).
    if constexpr (isTLS) {
      if (self->tlsWatchReading_) {
        self->idleAfterWatchRead_ = true;
        return;
      }
    }
    self->waitIdle();
  });
}

}  // namespace

Error Server::Impl::setupTLS() {
  if (!opts.Certificate && !opts.Certificates) return {};
  tls.emplace(ssl::context::tls_server);
  auto& c = *tls;
  c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX* raw = c.native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cipher_list(raw,
                          "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305:"
                          "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
                          "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384");
  SSL_CTX_set1_groups_list(raw, "X25519:P-256");
  if (opts.Certificate) {
    beast::error_code ec;
    c.use_certificate_chain(asio::buffer(opts.Certificate->CertPEM), ec);
    if (ec) return errors::Errorf("loading the certificate: {}", netError(ec));
    c.use_private_key(asio::buffer(opts.Certificate->KeyPEM), ssl::context::pem, ec);
    if (ec) return errors::Errorf("loading the private key: {}", netError(ec));
  }
  // ALPN: "http/1.1" first, then the extra protocols; only these are agreed.
  alpn = {"http/1.1"};
  for (const auto& p : opts.ExtraProtocols) alpn.push_back(p);
  // A validation that offers "acme-tls/1" was given its certificate for
  // it: that protocol is chosen first whatever else the peer offers.
  std::stable_partition(alpn.begin(), alpn.end(), [](const std::string& p) { return p == kACMETLSProtocol; });
  SSL_CTX_set_alpn_select_cb(
      raw,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void* arg) -> int {
        const auto* ours = static_cast<const std::vector<std::string>*>(arg);
        for (const auto& p : *ours) {
          for (unsigned int i = 0; i < inlen;) {
            unsigned int len = in[i];
            if (i + 1 + len > inlen) break;
            if (len == p.size() && std::memcmp(in + i + 1, p.data(), len) == 0) {
              *out = in + i + 1;
              *outlen = static_cast<unsigned char>(len);
              return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + len;
          }
        }
        return SSL_TLSEXT_ERR_NOACK;
      },
      &alpn);
  return {};
}

Error Server::Impl::listen() {
  auto colon = opts.Addr.rfind(':');
  if (colon == std::string::npos) return errors::Errorf("listen tcp {}: missing port in address", opts.Addr);
  std::string host = opts.Addr.substr(0, colon);
  std::string port = opts.Addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  std::vector<tcp::endpoint> eps;
  if (host.empty()) {
    eps.emplace_back(tcp::v6(), 0);
  } else {
    auto res = resolver.resolve(host, port, ec);
    if (ec) return errors::Errorf("listen tcp {}: {}", opts.Addr, netError(ec));
    eps.push_back(res.begin()->endpoint());
  }
  int p = std::atoi(port.c_str());
  for (auto ep : eps) {
    ep.port(static_cast<unsigned short>(p));
    Error last;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto a = std::make_unique<tcp::acceptor>(ioc);
      a->open(ep.protocol(), ec);
      if (ec && host.empty()) {  // no IPv6 here: all IPv4 interfaces
        ep = tcp::endpoint(tcp::v4(), ep.port());
        a->open(ep.protocol(), ec);
      }
      if (!ec && ep.address().is_v6()) a->set_option(asio::ip::v6_only(false), ec);
      a->set_option(asio::socket_base::reuse_address(true), ec);
      a->bind(ep, ec);
      if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) {
        acceptors.push_back(std::move(a));
        last = {};
        break;
      }
      last = errors::Errorf("listen tcp {}: {}", opts.Addr, netError(ec));
    }
    if (last) {
      acceptors.clear();
      return last;
    }
  }
  std::lock_guard lock(listenMu);
  auto local = acceptors.front()->local_endpoint(ec);
  std::string hostText = host.empty() ? "127.0.0.1" : local.address().to_string();
  if (!host.empty() && local.address().is_v6()) hostText = "[" + hostText + "]";
  boundAddr = fmt::format("{}:{}", hostText, local.port());
  listening = true;
  listenCv.notify_all();
  return {};
}

void Server::Impl::accept(tcp::acceptor& a) {
  asio::io_context& loop = loopForNext();
  a.async_accept(asio::make_strand(loop), [self = shared_from_this(), &a, &loop](beast::error_code ec, tcp::socket s) {
    if (ec) {
      if (!a.is_open()) return;
      // Out of descriptors and the like: try again shortly.
      auto t = std::make_shared<asio::steady_timer>(self->ioc, std::chrono::milliseconds(50));
      t->async_wait([self, t, &a](beast::error_code) {
        if (a.is_open()) self->accept(a);
      });
      return;
    }
    self->onAccepted(std::move(s), loop);
    self->accept(a);
  });
}

void Server::Impl::onAccepted(tcp::socket s, asio::io_context& loop) {
  setKeepAlive(s, opts.TCPKeepAlive);
  auto track = [this](auto c) {
    {
      std::lock_guard lock(connsMu);
      conns[c.get()] = c;
    }
    c->Begin();
  };
  if (tls) {
    track(std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(*this, loop, std::move(s), *tls));
  } else {
    track(std::make_shared<Conn<beast::tcp_stream>>(*this, loop, std::move(s)));
  }
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Server::~Server() {
  if (impl_->listening && impl_->inShutdown.load() == 0) (void)Shutdown();  // its error is the caller's to see
  // A connection's last owner may be a worker finishing its request.
  std::unique_lock lock(impl_->connsMu);
  impl_->connsGone.wait(lock, [&] { return impl_->conns.empty(); });
}

Error Server::Start() {
  auto& s = *impl_;
  Error err = s.setupTLS();
  if (!err) err = s.listen();
  if (err) {
    std::lock_guard lock(s.listenMu);
    s.listenFailed = true;
    s.listenCv.notify_all();
    return err;
  }
  unsigned n = s.opts.IOThreads;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  for (unsigned i = 1; i < n; ++i) s.moreLoops.push_back(std::make_unique<asio::io_context>(1));
  {
    std::lock_guard lock(s.connsMu);
    if (!s.drained) {
      s.keepRunning.push_back(asio::make_work_guard(s.ioc));
      for (auto& l : s.moreLoops) s.keepRunning.push_back(asio::make_work_guard(*l));
    }
  }
  for (auto& a : s.acceptors) s.accept(*a);
  std::vector<std::thread> threads;
  for (auto& l : s.moreLoops) threads.emplace_back([loop = l.get()] { loop->run(); });
  s.ioc.run();
  for (auto& t : threads) t.join();
  return {};
}

Error Server::Shutdown() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.listenMu);
    if (!s.listening) return errHTTPServerNotInitialized;
  }
  if (s.inShutdown.fetch_add(1) + 1 > 1) return errServerInShutdown;
  s.bodyGate.RefuseWaiting();
  std::promise<void> closed;
  asio::post(s.ioc, [&] {
    beast::error_code ec;
    for (auto& a : s.acceptors) a->close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  s.closeAll(false);
  auto deadline = std::chrono::steady_clock::now() + s.opts.ShutdownTimeout;
  Error result;
  for (;;) {
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    if (next > deadline) {
      std::this_thread::sleep_until(deadline);
      if (s.requestCount.load() > 0) result = errShutdownTimedOut;
      break;
    }
    std::this_thread::sleep_until(next);
    if (s.requestCount.load() <= 0) break;
  }
  s.cancelAll();
  s.closeAll(true);
  s.releaseLoopWhenDrained();
  return result;
}

std::string Server::ListenAddr() const {
  std::lock_guard lock(impl_->listenMu);
  return impl_->boundAddr;
}

bool Server::WaitListening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->listenMu);
  impl_->listenCv.wait_for(lock, timeout, [&] { return impl_->listening || impl_->listenFailed; });
  return impl_->listening;
}

int32_t Server::RequestCount() const { return impl_->requestCount.load(); }

}  // namespace vorerero::cmd
