// The HTTP/1.1 server of every interface of the system, plain or TLS.
//
// Connections wait for their next request in the event loop and hold no
// thread while idle; once a request's header has arrived, the handler runs
// on a worker thread with blocking body and reply streams. The worker pool
// grows on demand up to MaxWorkers; past it requests wait in a bounded queue
// (MaxQueued), and past that are answered SlowDown (503). Requests whose
// body is still arriving have a smaller share of the workers, so slow
// senders cannot take every worker. A body that stalls or arrives
// slower than a floor rate is cut with 400 RequestTimeout. A request's
// Context ends when its client hangs up (a reset, an error on the socket;
// not a half-close after a complete request) or the server stops.
// Boost.Asio and Beast stay in http_server.cpp.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/server/certificate_source.h"
#include "pkg/base/error.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

struct ServerOptions {
  // "host:port"; an empty host listens on every interface.
  std::string Addr;
  http::Handler Handler;
  // TLS when set: the certificate every handshake gets.
  std::shared_ptr<const TLSCertificate> Certificate;
  // TLS when set (and Certificate is not): each handshake's certificate,
  // asked for once the ClientHello has been read. A connection waiting
  // for it holds no thread.
  std::shared_ptr<CertificateSource> Certificates;
  // ALPN protocols offered after "http/1.1".
  std::vector<std::string> ExtraProtocols;
  // Reading a request head, and the longest wait of a body read.
  std::chrono::seconds ReadTimeout{300};
  // A body read that gets no bytes for this long ends the request (as a
  // proxy's client body timeout).
  std::chrono::milliseconds BodyReadTimeout{60000};
  // Time spent waiting for body bytes beyond BodyGracePeriod plus one
  // second per BodyMinRate bytes received ends the request: after the grace
  // period a body must average BodyMinRate bytes per second. Only the time
  // the server waits counts, not the time its handler takes. 0: no floor.
  std::chrono::milliseconds BodyGracePeriod{30000};
  size_t BodyMinRate = 1024;
  std::chrono::seconds WriteTimeout{300};
  // The longest request head; buffers grow to it on demand only.
  size_t MaxHeaderBytes = 1 << 20;
  std::chrono::seconds TCPKeepAlive{30};
  std::chrono::milliseconds ShutdownTimeout{5000};
  // Requests served at once. 0: 12 per processor, as many as the database
  // pool has connections (10 per processor) and 2 more per processor for
  // requests that wait on files or the cache rather than the database.
  size_t MaxWorkers = 0;
  // Requests that wait for a worker once all are busy; more are answered
  // SlowDown.
  size_t MaxQueued = 4096;
  // Of the workers, requests whose body has not fully arrived (0: half of
  // MaxWorkers); more such requests are answered SlowDown while the rest
  // of the workers stay for requests that are complete.
  size_t MaxBodyWorkers = 0;
  // Event loops, one thread each, over which connections are spread;
  // 0 chooses from the processor count.
  unsigned IOThreads = 0;
  std::function<void(size_t)> UpdateBytesRead;
  std::function<void(size_t)> UpdateBytesWritten;
};

extern const Error errHTTPServerNotInitialized;  // "server not initialized"
extern const Error errServerInShutdown;          // "http server already in shutdown"
extern const Error errShutdownTimedOut;  // "timed out. some connections are still active. doing abnormal shutdown"

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until Shutdown; the listening failure or none.
  Error Start();
  // Stops accepting, answers 503 to new requests on open connections and
  // waits (ticks of 500 ms) up to ShutdownTimeout for requests in flight;
  // then ends the contexts of those left and closes every connection.
  Error Shutdown();

  // The bound address once Start listens ("127.0.0.1:port"), else "".
  std::string ListenAddr() const;
  // Blocks until Start listens or failed; true when listening.
  bool WaitListening(std::chrono::milliseconds timeout) const;
  int32_t RequestCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The server's reply writer ends its reply before the chain's own closing
// work (the access log's line), so the last chunk of a chunked reply does
// not wait for it.
class ReplyEnder {
 public:
  virtual ~ReplyEnder() = default;
  // The reply is complete: a chunked one gets its last chunk now.
  virtual void EndReply() = 0;
};

// sendfile(2) as the server calls it for file ranges on plain HTTP; a test
// puts a source that blocks in its place (nullptr: the system's again).
using SendFileFn = ssize_t (*)(int out, int in, off_t* offset, size_t count);
void SetSendFileForTesting(SendFileFn fn);

// Plain HTTP sent to a TLS port: the 301 reply for a browser asking for "/",
// else the 38-byte 403. head is the request as read (may not parse).
std::string plainHTTPOnTLSReply(bool parsed, std::string_view path, std::string_view userAgent, std::string_view host);

// The first byte of a plain-HTTP request (a method's first letter).
bool isPlainHTTPFirstByte(unsigned char c);

}  // namespace vorerero::cmd
