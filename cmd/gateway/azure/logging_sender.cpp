#include "cmd/gateway/azure/logging_sender.h"

#include "cmd/errors/api_error_values.h"
#include "cmd/gateway/azure/blob_client.h"
#include "cmd/gateway/azure/service_error.h"
#include "s3client/transport.h"

namespace vorerero::cmd::azure {

namespace http = s3client::http;

namespace {

constexpr int64_t kMaxErrorReply = int64_t{64} * 1024;

}  // namespace

bool isNonAzureHost(std::string_view host, std::string_view account) {
  const std::string domain(kStorageDomain);
  const std::string accountHost = std::string(account) + ".blob." + domain;
  return host != domain && host != accountHost && host != "https://" + domain && host != "http://" + domain;
}

Result<http::Response> azureHTTPTransport::RoundTrip(http::Request& req) {
  if (!base_) return Unexpected(errors::New("transport: no Transport specified"));
  if (!anonymous_) return base_->RoundTrip(req);
  http::Request copy = req;  // the header map is the copy's own
  http::HeaderDel(copy.Headers, "Authorization");
  return base_->RoundTrip(copy);
}

Result<http::Response> loggingSender::Send(http::Request& req) const {
  const auto start = std::chrono::system_clock::now();
  if (RequestCallback) RequestCallback(req);
  if (isNonAzureHost(RequestHost, "")) {
    req.Host = RequestHost;
    req.Url.Host = RequestHost;
  }
  auto resp = base->RoundTrip(req);
  if (!resp) {
    if (ErrorCallback) ErrorCallback(resp.error());
    return Unexpected(Error(s3client::URLError{.Op = req.Method, .URL = req.Url.String(), .Err = resp.error()}));
  }
  if (!ResponseCallback) return resp;
  Error callbackErr;
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    // Error replies are short; a longer one is cut, not held whole.
    io::LimitReader limited(*resp->Body, kMaxErrorReply);
    auto body = io::ReadAll(limited);
    (void)resp->Body->Close();
    if (!body) return Unexpected(body.error());
    // The client decodes the error reply again from these bytes.
    resp->Body = std::make_unique<http::BytesBody>(*body);
    // An undecodable reply still reaches the client as its service error;
    // only the log line carries the decoding failure.
    auto msg = readErrorMessage(http::HeaderGet(resp->Headers, "Content-Type"), *body);
    callbackErr = msg ? errors::New(*msg) : msg.error();
  }
  ResponseCallback(req, *resp, start, callbackErr);
  if (resp->StatusCode == 403) return Unexpected(errInvalidAccessOrSecretKey);
  return resp;
}

}  // namespace vorerero::cmd::azure
