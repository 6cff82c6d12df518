// One HTTP exchange of the S3 client: the request it sends, the reply it
// gets, and the transport between them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "s3client/pkg/http/header.h"
#include "s3client/pkg/http/url.h"

namespace s3client::http {

struct Request {
  std::string Method = "GET";
  URL Url;
  // Sent as Host (and signed) instead of Url.Host when set.
  std::string Host;
  Header Headers;
  // The body, or null. The transport reads it to its end and never owns
  // the caller's reader beyond this shared handle.
  std::shared_ptr<vorerero::io::Reader> Body;
  // > 0: the body's length; 0 with a body, or < 0: unknown (sent chunked).
  int64_t ContentLength = 0;
  // Cancels the exchange in flight when it ends.
  vorerero::Context Ctx = vorerero::Context::Background();

  // The host the request goes to and is signed for.
  const std::string& HostAddr() const { return Host.empty() ? Url.Host : Host; }
};

// A reply body read from the reply in memory; Close does nothing.
class BytesBody final : public vorerero::io::ReadCloser {
 public:
  explicit BytesBody(std::string data) : reader_(std::move(data)) {}
  vorerero::Result<size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
  vorerero::Error Close() override { return {}; }

 private:
  vorerero::io::StringReader reader_;
};

struct Response {
  int StatusCode = 0;
  // "404 Not Found".
  std::string Status;
  Header Headers;
  // Never null: a reply without a body reads as empty.
  std::unique_ptr<vorerero::io::ReadCloser> Body = std::make_unique<BytesBody>("");
  // -1 when unknown.
  int64_t ContentLength = -1;
  // The request that produced this reply (after redirects), without body.
  std::string RequestMethod;
  URL RequestURL;
};

// The standard reason phrase of a status ("Not Found"), or "".
std::string StatusText(int code);

// Sends one request and returns its reply with the body still streaming.
// Thread safety: implementations are safe for concurrent use.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual vorerero::Result<Response> RoundTrip(Request& req) = 0;
  // Drops kept-alive connections that no request is using.
  virtual void CloseIdleConnections() {}
};

}  // namespace s3client::http
