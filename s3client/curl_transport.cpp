// The default transport over libcurl's multi interface, driven on the
// calling thread: RoundTrip pumps the transfer until the reply headers are
// in, and the reply body pumps it further as the caller reads. A Context's
// end, the body's Close or the transport's Close wake the pump, which then
// abandons the transfer; an abandoned transfer's handles (and so its
// connection) are destroyed, never pooled.
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "pkg/base/net_error.h"
#include "s3client/transport.h"

namespace s3client {

namespace {

using vorerero::Error;
using vorerero::Result;
using vorerero::Unexpected;
namespace errors = vorerero::errors;
namespace io = vorerero::io;

constexpr size_t kMaxIdlePerHost = 16;
constexpr size_t kMaxIdle = 256;
constexpr long kIdleSeconds = 60;
constexpr long kDialTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr auto kResponseHeaderTimeout = std::chrono::seconds(60);
constexpr long kExpectContinueMs = 10'000;
// Reply bytes buffered before the transfer is paused until the reader
// catches up.
constexpr size_t kMaxBuffered = size_t{256} * 1024;

struct curlGlobal {
  curlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureGlobal() { static curlGlobal g; }

std::mutex connectToMu;
std::shared_ptr<curl_slist> connectTo;  // guarded by connectToMu; null: no mapping

std::shared_ptr<curl_slist> currentConnectTo() {
  std::lock_guard lock(connectToMu);
  return connectTo;
}

// One easy handle in its own multi handle: the connection it keeps alive
// stays with it between requests.
struct slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string key;
  slot() : easy(curl_easy_init()), multi(curl_multi_init()) { curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L); }
  ~slot() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  slot(const slot&) = delete;
  slot& operator=(const slot&) = delete;
};

class transfer;

class curlTransport final : public ClosableTransport, public std::enable_shared_from_this<curlTransport> {
 public:
  explicit curlTransport(TransportOptions opts);
  ~curlTransport() override;

  Result<http::Response> RoundTrip(http::Request& req) override;
  void CloseIdleConnections() override;
  void Close() override;

  std::unique_ptr<slot> take(const std::string& key);
  void give(std::unique_ptr<slot> s);
  void track(transfer* t);
  void untrack(transfer* t);
  bool closed() const { return closed_.load(); }
  CURLSH* share() const { return share_; }
  const TransportOptions& options() const { return opts_; }

 private:
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlockShare(CURL*, curl_lock_data data, void* self);

  TransportOptions opts_;
  CURLSH* share_;
  std::mutex shareMu_[CURL_LOCK_DATA_LAST];

  std::mutex mu_;  // guards idle_, idleCount_, active_
  std::map<std::string, std::deque<std::unique_ptr<slot>>> idle_;
  size_t idleCount_ = 0;
  std::set<transfer*> active_;
  std::atomic<bool> closed_{false};
};

// One exchange in flight; owned by the reply body once headers are in.
class transfer {
 public:
  transfer(std::shared_ptr<curlTransport> t, std::unique_ptr<slot> s, http::Request& req)
      : transport_(std::move(t)), slot_(std::move(s)), body_(req.Body), ctx_(req.Ctx) {}
  ~transfer() { finish(/*reusable=*/false); }

  Error start(http::Request& req);
  // Pumps until the reply headers are complete.
  Error awaitHeaders();
  Result<size_t> read(std::span<char> buf);
  void close();
  // Wakes the pump from another thread; it then abandons the transfer.
  void abort(const Error& why);

  int status = 0;
  std::string statusLine;
  http::Header headers;
  int64_t contentLength = -1;

 private:
  static size_t onRead(char* buf, size_t size, size_t n, void* self);
  static size_t onWrite(char* buf, size_t size, size_t n, void* self);
  static size_t onHeader(char* buf, size_t size, size_t n, void* self);
  static int onPrereq(void* self, char*, char*, int, int);
  static int onSeek(void* self, curl_off_t, int);
  // One round of the multi loop; done_ and result_ are set when it ends.
  Error pumpOnce();
  void finish(bool reusable);

  std::shared_ptr<curlTransport> transport_;
  std::unique_ptr<slot> slot_;
  std::shared_ptr<io::Reader> body_;
  vorerero::Context ctx_;
  vorerero::OnDoneRegistration onDone_;
  curl_slist* headerList_ = nullptr;
  std::shared_ptr<curl_slist> connectTo_;  // curl reads it until the handle is reset
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string addr_;  // the peer's host and port, for connection failures

  std::mutex pumpMu_;  // held while the handles are in use
  std::atomic<bool> aborted_{false};
  std::mutex abortMu_;  // guards abortErr_
  Error abortErr_;
  // Why we ended the transfer from a callback: the request body's failure
  // or length mismatch, or a repeat that we refused.
  Error readErr_;
  // Body bytes declared (> 0) and handed to curl so far.
  int64_t declared_ = 0;
  int64_t sent_ = 0;
  // curl sends a request again on a fresh connection when a kept-alive one
  // dies before any reply; only a read without a body may go out twice.
  bool repeatable_ = false;
  int attempts_ = 0;
  bool headersDone_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;
  bool uploadDone_ = false;
  std::chrono::steady_clock::time_point uploadDoneAt_;
  std::string buf_;
  size_t bufPos_ = 0;
  bool finished_ = false;
  // The observer's figures: the request head's size and the method.
  const TransportObserver* observer_ = nullptr;
  int64_t headBytes_ = 0;
  std::string method_;
  bool connectMeasured_ = false;
  void measureConnect();
};

// The reply body: reads pump the transfer; Close releases it.
class curlBody final : public io::ReadCloser {
 public:
  explicit curlBody(std::unique_ptr<transfer> t) : t_(std::move(t)) {}
  ~curlBody() override { (void)Close(); }
  Result<size_t> Read(std::span<char> buf) override {
    if (closed_.load()) return Unexpected(errors::New("http: read on closed response body"));
    return t_->read(buf);
  }
  Error Close() override {
    if (closed_.exchange(true)) return {};
    t_->close();
    return {};
  }

 private:
  std::unique_ptr<transfer> t_;
  std::atomic<bool> closed_{false};
};

Error curlError(CURLcode code, const char* errbuf, const std::string& addr) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: {
      // A typed dial failure, so callers tell an unreachable peer from a refusal.
      std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
      return vorerero::net::OpError{.Op = "dial", .Addr = addr, .Err = errors::Errorf("{}", detail)};
    }
    case CURLE_GOT_NOTHING:
      return ErrServerClosedConnection;
    case CURLE_PARTIAL_FILE:
      return io::ErrUnexpectedEOF;
    default: {
      std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
      return errors::Errorf("{}", detail);
    }
  }
}

// --- transfer ---

Error transfer::start(http::Request& req) {
  addr_ = req.Url.Host;
  CURL* e = slot_->easy;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, transport_->share());
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine, over the shared jar
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // "." and ".." are parts of object names, never path steps to resolve.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kDialTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  const TransportOptions& opts = transport_->options();
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, opts.IdleSeconds > 0 ? opts.IdleSeconds : kIdleSeconds);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   opts.ExpectContinueMs > 0 ? opts.ExpectContinueMs : kExpectContinueMs);
  // TLS: 1.2 at least, peer and host always verified.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string caFile = transport_->options().CAFile;
  if (caFile.empty()) {
    const char* env = std::getenv("SSL_CERT_FILE");
    if (env && *env) caFile = env;
  }
  if (!caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // An explicit proxy (or "" for none), so curl's own environment reading
  // plays no part.
  std::string proxy = ProxyFromEnvironment(req.Url);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  connectTo_ = currentConnectTo();
  if (connectTo_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_.get());
  // The proxy's answer to CONNECT would read as the reply's status line.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  std::string url = req.Url.Scheme + "://" + req.Url.Host + req.Url.RequestURI();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());

  const std::string method = req.Method.empty() ? "GET" : req.Method;
  const bool hasBody = req.Body != nullptr && (req.ContentLength != 0 || method == "PUT" || method == "POST");
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (hasBody || method == "PUT" || method == "POST") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &transfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &transfer::onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    // > 0: known length; 0 with a body or < 0: unknown, sent chunked.
    if (req.ContentLength > 0 || !req.Body) {
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.Body ? req.ContentLength : 0));
    }
    if (req.Body && req.ContentLength > 0) declared_ = req.ContentLength;
  }
  repeatable_ = (method == "GET" || method == "HEAD") && !hasBody;
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &transfer::onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  if (method != "GET" && method != "HEAD") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!hasBody && method != "PUT" && method != "POST") {
    uploadDone_ = true;
    uploadDoneAt_ = std::chrono::steady_clock::now();
  }

  // Only our headers: curl's Accept and Expect are switched off.
  headerList_ = curl_slist_append(headerList_, "Accept:");
  if (!http::HeaderValues(req.Headers, "Expect")) headerList_ = curl_slist_append(headerList_, "Expect:");
  if (!req.Host.empty()) headerList_ = curl_slist_append(headerList_, ("Host: " + req.Host).c_str());
  for (const auto& [name, values] : req.Headers) {
    if (http::CanonicalHeaderKey(name) == "Host" || http::CanonicalHeaderKey(name) == "Content-Length") continue;
    for (const auto& v : values) {
      if (name.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
        return errors::Errorf("net/http: invalid header field {}", name);
      }
      // "Name;" is curl's way to send a header with an empty value.
      std::string line = v.empty() ? name + ";" : name + ": " + v;
      headerList_ = curl_slist_append(headerList_, line.c_str());
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
  if (transport_->options().Observer) {
    observer_ = transport_->options().Observer.get();
    method_ = method;
    // The request line and the header block as they go out (curl adds
    // Host and, for a body, Content-Length or Transfer-Encoding).
    headBytes_ = static_cast<int64_t>(method.size() + 1 + req.Url.RequestURI().size() + 11);
    headBytes_ += static_cast<int64_t>(8 + (req.Host.empty() ? req.Url.Host : req.Host).size());
    for (curl_slist* l = headerList_; l != nullptr; l = l->next) {
      std::string_view line(l->data);
      if (line.ends_with(":")) continue;  // a header switched off is not sent
      headBytes_ += static_cast<int64_t>(line.size() + 2);
    }
    if (hasBody)
      headBytes_ += req.ContentLength > 0 ? static_cast<int64_t>(18 + std::to_string(req.ContentLength).size()) : 28;
    headBytes_ += 2;
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  if (CURLMcode mc = curl_multi_add_handle(slot_->multi, e); mc != CURLM_OK) {
    return errors::Errorf("{}", curl_multi_strerror(mc));
  }
  transport_->track(this);
  onDone_ = ctx_.OnDone([this] { abort(ctx_.Err()); });
  return {};
}

size_t transfer::onRead(char* buf, size_t size, size_t n, void* self) {
  auto* t = static_cast<transfer*>(self);
  if (!t->body_) {
    t->uploadDone_ = true;
    t->uploadDoneAt_ = std::chrono::steady_clock::now();
    return 0;
  }
  std::span<char> out(buf, size * n);
  // A declared length is what goes on the wire: never more, and a body
  // that ends early fails now instead of leaving the server waiting.
  if (t->declared_ > 0) out = out.first(std::min<size_t>(out.size(), static_cast<size_t>(t->declared_ - t->sent_)));
  auto r = out.empty() ? Result<size_t>(size_t{0}) : t->body_->Read(out);
  if (!r) {
    t->readErr_ = r.error();
    return CURL_READFUNC_ABORT;
  }
  t->sent_ += static_cast<int64_t>(*r);
  if (*r > 0 && t->observer_ && t->observer_->BytesSent) t->observer_->BytesSent(static_cast<int64_t>(*r));
  if (t->declared_ > 0 && (*r == 0 || t->sent_ == t->declared_)) {
    int64_t extra = 0;
    if (*r != 0) {
      char probe;
      auto more = t->body_->Read(std::span<char>(&probe, 1));
      if (!more) {
        t->readErr_ = more.error();
        return CURL_READFUNC_ABORT;
      }
      extra = static_cast<int64_t>(*more);
    }
    if (t->sent_ + extra != t->declared_) {
      t->readErr_ = errors::Errorf("http: ContentLength={} with Body length {}", t->declared_, t->sent_ + extra);
      return CURL_READFUNC_ABORT;
    }
  }
  if (*r == 0) {
    t->uploadDone_ = true;
    t->uploadDoneAt_ = std::chrono::steady_clock::now();
  }
  return *r;
}

// curl rewinds the body only to send it again: a streamed body is not
// sent twice.
int transfer::onSeek(void* self, curl_off_t, int) {
  static_cast<transfer*>(self)->readErr_ = ErrServerClosedConnection;
  return CURL_SEEKFUNC_FAIL;
}

int transfer::onPrereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<transfer*>(self);
  if (++t->attempts_ > 1 && !t->repeatable_) {
    t->readErr_ = ErrServerClosedConnection;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->observer_) {
    if (t->observer_->BytesSent) t->observer_->BytesSent(t->headBytes_);
    if (t->observer_->RequestSent) t->observer_->RequestSent(t->method_);
  }
  return CURL_PREREQFUNC_OK;
}

size_t transfer::onWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<transfer*>(self);
  if (t->buf_.size() - t->bufPos_ >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->bufPos_ == t->buf_.size()) {
    t->buf_.clear();
    t->bufPos_ = 0;
  }
  t->buf_.append(data, size * n);
  if (t->observer_ && t->observer_->BytesRead) t->observer_->BytesRead(static_cast<int64_t>(size * n));
  return size * n;
}

size_t transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<transfer*>(self);
  if (t->observer_ && t->observer_->BytesRead) t->observer_->BytesRead(static_cast<int64_t>(size * n));
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx reply is replaced by the final one.
    t->headers.clear();
    size_t sp = line.find(' ');
    t->statusLine = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    t->status = std::atoi(t->statusLine.c_str());
    if (t->statusLine.size() <= 3) {
      t->statusLine = fmt::format("{} {}", t->status, http::StatusText(t->status));
    }
    return size * n;
  }
  if (line.empty()) {
    if (t->status >= 200) t->headersDone_ = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  http::HeaderAdd(t->headers, line.substr(0, colon), std::string(value));
  return size * n;
}

void transfer::abort(const Error& why) {
  {
    std::lock_guard lock(abortMu_);
    if (!abortErr_) abortErr_ = why ? why : ErrTransportClosed;
  }
  aborted_.store(true);
  // Safe from any thread; a no-op once the handle is gone.
  if (slot_ && slot_->multi) curl_multi_wakeup(slot_->multi);
}

Error transfer::pumpOnce() {
  if (aborted_.load()) {
    std::lock_guard lock(abortMu_);
    return abortErr_;
  }
  if (paused_ && bufPos_ == buf_.size()) {
    paused_ = false;
    curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
  }
  int running = 0;
  if (CURLMcode mc = curl_multi_perform(slot_->multi, &running); mc != CURLM_OK) {
    return errors::Errorf("{}", curl_multi_strerror(mc));
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  if (done_ || headersDone_ || bufPos_ < buf_.size()) return {};
  if (!headersDone_ && uploadDone_ && std::chrono::steady_clock::now() - uploadDoneAt_ > kResponseHeaderTimeout) {
    return errors::New("net/http: timeout awaiting response headers");
  }
  if (paused_) return {};
  curl_multi_poll(slot_->multi, nullptr, 0, 1000, nullptr);
  return {};
}

Error transfer::awaitHeaders() {
  std::lock_guard lock(pumpMu_);
  while (!headersDone_) {
    if (Error err = pumpOnce()) return err;
    if (done_ && !headersDone_) {
      if (readErr_) return readErr_;
      if (result_ == CURLE_OK) return ErrServerClosedConnection;
      return curlError(result_, errbuf_, addr_);
    }
  }
  if (const auto* cl = http::HeaderValues(headers, "Content-Length"); cl && !cl->empty()) {
    contentLength = std::strtoll(cl->front().c_str(), nullptr, 10);
  }
  return {};
}

Result<size_t> transfer::read(std::span<char> out) {
  std::lock_guard lock(pumpMu_);
  if (out.empty()) return size_t{0};
  while (bufPos_ == buf_.size()) {
    if (done_) {
      if (result_ == CURLE_OK) return size_t{0};
      return Unexpected(curlError(result_, errbuf_, addr_));
    }
    if (finished_) return Unexpected(ErrTransportClosed);
    if (Error err = pumpOnce()) return Unexpected(err);
  }
  size_t n = std::min(out.size(), buf_.size() - bufPos_);
  std::copy_n(buf_.data() + bufPos_, n, out.data());
  bufPos_ += n;
  return n;
}

void transfer::measureConnect() {
  if (connectMeasured_ || !observer_ || !observer_->Connected || !slot_ || !slot_->easy) return;
  connectMeasured_ = true;
  CURL* e = slot_->easy;
  long connects = 0;
  curl_off_t lookup = 0, connect = 0, total = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(e, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(e, CURLINFO_TOTAL_TIME_T, &total);
  if (connects > 0 && connect > 0) {
    observer_->Connected(static_cast<double>(std::max<curl_off_t>(connect - lookup, 0)) / 1e6);
  } else if (done_ && (result_ == CURLE_COULDNT_CONNECT || result_ == CURLE_COULDNT_RESOLVE_HOST ||
                       (result_ == CURLE_OPERATION_TIMEDOUT && connect == 0))) {
    // An attempt that never connected is timed whole.
    observer_->Connected(static_cast<double>(total) / 1e6);
  }
}

void transfer::finish(bool reusable) {
  if (finished_) return;
  finished_ = true;
  measureConnect();
  onDone_.Reset();
  transport_->untrack(this);
  curl_multi_remove_handle(slot_->multi, slot_->easy);
  curl_easy_setopt(slot_->easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(slot_->easy, CURLOPT_CONNECT_TO, nullptr);
  connectTo_.reset();
  curl_slist_free_all(headerList_);
  headerList_ = nullptr;
  if (reusable) {
    transport_->give(std::move(slot_));
  } else {
    // Destroying the handles closes the connection: a reply read part-way
    // leaves the connection in an unknown state.
    slot_.reset();
  }
}

void transfer::close() {
  abort(ErrTransportClosed);
  std::lock_guard lock(pumpMu_);
  // A completed transfer leaves a clean connection even when its bytes
  // were not all read; any other one is dropped.
  finish(done_ && result_ == CURLE_OK);
}

// --- curlTransport ---

curlTransport::curlTransport(TransportOptions opts) : opts_(std::move(opts)) {
  ensureGlobal();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &curlTransport::lockShare);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &curlTransport::unlockShare);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

curlTransport::~curlTransport() {
  idle_.clear();
  curl_share_cleanup(share_);
}

void curlTransport::lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<curlTransport*>(self)->shareMu_[data].lock();
}

void curlTransport::unlockShare(CURL*, curl_lock_data data, void* self) {
  static_cast<curlTransport*>(self)->shareMu_[data].unlock();
}

std::unique_ptr<slot> curlTransport::take(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end() && !it->second.empty()) {
      std::unique_ptr<slot> s = std::move(it->second.back());
      it->second.pop_back();
      --idleCount_;
      return s;
    }
  }
  auto s = std::make_unique<slot>();
  s->key = key;
  return s;
}

void curlTransport::give(std::unique_ptr<slot> s) {
  std::unique_ptr<slot> drop;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto& list = idle_[s->key];
  const size_t perHost = opts_.MaxIdlePerHost > 0 ? opts_.MaxIdlePerHost : kMaxIdlePerHost;
  const size_t all = opts_.MaxIdle > 0 ? opts_.MaxIdle : kMaxIdle;
  if (closed_.load() || list.size() >= perHost || idleCount_ >= all) {
    drop = std::move(s);
    return;
  }
  list.push_back(std::move(s));
  ++idleCount_;
}

void curlTransport::track(transfer* t) {
  std::lock_guard lock(mu_);
  active_.insert(t);
}

void curlTransport::untrack(transfer* t) {
  std::lock_guard lock(mu_);
  active_.erase(t);
}

void curlTransport::CloseIdleConnections() {
  std::map<std::string, std::deque<std::unique_ptr<slot>>> drop;
  std::lock_guard lock(mu_);
  drop.swap(idle_);
  idleCount_ = 0;
}

void curlTransport::Close() {
  closed_.store(true);
  {
    std::lock_guard lock(mu_);
    for (transfer* t : active_) t->abort(ErrTransportClosed);
  }
  CloseIdleConnections();
}

Result<http::Response> curlTransport::RoundTrip(http::Request& req) {
  if (closed()) return Unexpected(ErrTransportClosed);
  if (Error err = req.Ctx.Err()) return Unexpected(err);
  if (req.Url.Scheme != "http" && req.Url.Scheme != "https") {
    return Unexpected(errors::Errorf("unsupported protocol scheme \"{}\"", req.Url.Scheme));
  }
  std::string key = req.Url.Scheme + "://" + req.Url.Host + "|" + ProxyFromEnvironment(req.Url);
  auto t = std::make_unique<transfer>(shared_from_this(), take(key), req);
  if (Error err = t->start(req)) return Unexpected(err);
  if (Error err = t->awaitHeaders()) return Unexpected(err);
  http::Response resp;
  resp.StatusCode = t->status;
  resp.Status = t->statusLine;
  resp.Headers = std::move(t->headers);
  resp.ContentLength = t->contentLength;
  resp.RequestMethod = req.Method;
  resp.RequestURL = req.Url;
  resp.Body = std::make_unique<curlBody>(std::move(t));
  return resp;
}

}  // namespace

std::shared_ptr<ClosableTransport> NewCurlTransport(const TransportOptions& opts) {
  return std::make_shared<curlTransport>(opts);
}

std::shared_ptr<ClosableTransport> DefaultTransport(bool secure) {
  return NewCurlTransport(TransportOptions{.Secure = secure});
}

void SetConnectToForTesting(const std::vector<std::string>& entries) {
  curl_slist* list = nullptr;
  for (const std::string& entry : entries) list = curl_slist_append(list, entry.c_str());
  std::shared_ptr<curl_slist> mapping(list, [](curl_slist* l) { curl_slist_free_all(l); });
  std::lock_guard lock(connectToMu);
  connectTo = list == nullptr ? nullptr : std::move(mapping);
}

}  // namespace s3client
