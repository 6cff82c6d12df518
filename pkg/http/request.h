// The HTTP request and response-writer contract between the HTTP server and
// the handlers. The server fills a Request per incoming request and hands
// the handler a ResponseWriter; handlers and tests use nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/http/header.h"
#include "pkg/http/query.h"

namespace vorerero::http {

struct Request {
  std::string Method;  // "GET", "PUT", ...
  http::URL URL;
  http::Header Header;
  std::string Host;
  // "HTTP/1.1" or "HTTP/1.0".
  std::string Proto = "HTTP/1.1";
  // The request came over TLS.
  bool TLS = false;
  // The peer's address as "host:port" ("[v6]:port" for IPv6).
  std::string RemoteAddr;
  // The declared body length; -1 when none was declared (chunked).
  int64_t ContentLength = 0;
  // The body; nullptr for none. Streamed, never held whole.
  std::shared_ptr<io::Reader> Body;
  // Ends when the client goes away or the server stops.
  Context Ctx = Context::Background();
  // The route variables of the matched route ("bucket", "object", ...).
  std::map<std::string, std::string> Vars;
};

// The reply to one request. Header changes count until WriteHeader (or the
// first Write, which sends status 200) and are ignored afterwards.
// Thread safety: one request task at a time.
class ResponseWriter : public io::Writer {
 public:
  virtual http::Header& Headers() = 0;
  // Sends the status line and the headers; later calls are ignored.
  virtual void WriteHeader(int statusCode) = 0;
  // Sends buffered body bytes to the client now.
  virtual Error Flush() = 0;
};

// What serves a request. The server calls it on a worker thread; it may
// block on the request body and the reply.
using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace vorerero::http
