/*
 * Sends a changed copy of each request through the base transport and wraps the exchange in the
 * backend's callbacks. The base transport's result is returned as it came, whatever the callbacks
 * are told.
 */
#include "cmd/gateway/swift/transport.h"

#include <chrono>

namespace vorerero::cmd::swift {

namespace http = s3client::http;

Result<http::Response> swiftHTTPTransport::RoundTrip(http::Request& in) {
  if (!base_) return Unexpected(errors::New("transport: no Transport specified"));
  // The caller's request keeps its headers; only the copy is changed.
  http::Request req = in;
  if (anonymous_) http::HeaderDel(req.Headers, "Authorization");
  std::string requestID;
  const std::string agent = http::HeaderGet(req.Headers, "User-Agent");
  // "agent||42" becomes id "42" and user agent "agent". Without the separator the id stays empty.
  if (auto at = agent.find("||"); at != std::string::npos) {
    requestID = agent.substr(at + 2);
    http::HeaderSet(req.Headers, "User-Agent", agent.substr(0, at));
  }
  const auto start = std::chrono::system_clock::now();
  if (hooks_.onRequest) {
    if (auto cb = hooks_.onRequest(requestID, provider_)) cb(req);
  }
  auto resp = base_->RoundTrip(req);
  Error logged;
  if (!resp) {
    if (hooks_.onError) hooks_.onError(resp.error());
    logged = resp.error();
  } else if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    // A status outside 200 to 299 is an error for the completion callback alone; the caller still
    // gets the response.
    logged = errors::Errorf("{} request at URL: {} resulted in: {}", req.Method, req.Url.String(), resp->StatusCode);
  }
  if (hooks_.onResponse) {
    if (auto cb = hooks_.onResponse(requestID, provider_)) {
      // The callback takes a response by reference, so a failed exchange passes an empty one.
      const http::Response none{};
      cb(req, resp ? *resp : none, start, logged);
    }
  }
  return resp;
}

}  // namespace vorerero::cmd::swift
