// The S3 client's default HTTP transport, over libcurl (kept out of this
// header), and the HTTP client that follows redirects by a policy of ours.
//
// The transport streams request and reply bodies through io::Reader both
// ways, keeps connections alive per host (16 idle per host, 256 in all,
// closed after 60 s idle), takes proxies from the environment, never
// decompresses, and verifies TLS (1.2 at least) always. A request's Context
// ends its exchange in flight promptly; a connection whose reply was not
// read to its end is never reused.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "s3client/pkg/http/request.h"

namespace s3client {

// A transport failure, as the HTTP client reports it: "Get \"url\": err".
struct URLError {
  std::string Op;  // "Get", "Put", ...
  std::string URL;
  vorerero::Error Err;
  std::string Message() const;
  vorerero::Error Unwrap() const { return Err; }
};

// The connection ended before a reply arrived.
extern const vorerero::Error ErrServerClosedConnection;  // "EOF"
// The transport was closed; its exchanges ended.
extern const vorerero::Error ErrTransportClosed;

// What a transport reports of its traffic, each called on the thread of the
// exchange. Bytes are HTTP bytes (request and status lines, headers,
// bodies): TLS records are not visible through libcurl.
struct TransportObserver {
  std::function<void(int64_t n)> BytesSent;
  std::function<void(int64_t n)> BytesRead;
  // Once per exchange that opened a connection: the seconds from the end of
  // the name lookup to the connection being up; for an attempt that failed,
  // the seconds it took.
  std::function<void(double seconds)> Connected;
  // Once per request written (a request curl sends again counts again).
  std::function<void(const std::string& method)> RequestSent;
};

struct TransportOptions {
  bool Secure = false;
  // Trusted roots (PEM file); empty: $SSL_CERT_FILE when set, else the
  // system's. An unreadable file trusts nothing.
  std::string CAFile;
  // Idle connections kept, in all and per host, and how long; the time
  // waited for "100 Continue". 0 keeps the defaults.
  size_t MaxIdle = 0;
  size_t MaxIdlePerHost = 0;
  long IdleSeconds = 0;
  long ExpectContinueMs = 0;
  std::shared_ptr<const TransportObserver> Observer;
};

// A transport that can also be closed: Close ends every exchange in flight
// and refuses new ones (operations without a context end this way).
class ClosableTransport : public http::RoundTripper {
 public:
  virtual void Close() = 0;
};

// The default transport for the secure flag.
std::shared_ptr<ClosableTransport> DefaultTransport(bool secure);
std::shared_ptr<ClosableTransport> NewCurlTransport(const TransportOptions& opts);

// The proxy the environment names for url ("" for none): HTTPS_PROXY or
// HTTP_PROXY by scheme (either case), minus NO_PROXY matches; loopback
// hosts never go through a proxy.
std::string ProxyFromEnvironment(const http::URL& url);

// Tests only: every later connection of the curl transports goes where
// these curl CONNECT_TO entries say ("HOST:PORT:TO-HOST:TO-PORT", an empty
// field matches any), so a provider's published host name reaches a
// loopback fixture. An empty list ends the mapping. Process-wide.
void SetConnectToForTesting(const std::vector<std::string>& entries);

// Follows redirects; the policy decides each one and may change the next
// request. A redirect whose body cannot be sent again is not followed.
// Thread safety: Do may be called from many threads.
class HttpClient {
 public:
  using RedirectPolicy = std::function<vorerero::Error(http::Request& next, const std::vector<http::Request>& via)>;

  HttpClient(std::shared_ptr<http::RoundTripper> transport, RedirectPolicy policy)
      : transport_(std::move(transport)), policy_(std::move(policy)) {}

  // Transport failures come back as URLError.
  vorerero::Result<http::Response> Do(http::Request& req);
  void CloseIdleConnections();

  std::shared_ptr<http::RoundTripper> Transport() const;
  // Callers replace the transport (metrics and logging transports).
  void SetTransport(std::shared_ptr<http::RoundTripper> t);

 private:
  mutable std::mutex mu_;  // guards transport_
  std::shared_ptr<http::RoundTripper> transport_;
  RedirectPolicy policy_;
};

}  // namespace s3client
