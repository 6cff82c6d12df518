// The way every Blob service request leaves the gateway: the anonymous
// transport (drops "Authorization") and the logging sender (access-log and
// error callbacks around each exchange, and the custom endpoint).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "s3client/client.h"
#include "s3client/pkg/http/request.h"

namespace vorerero::cmd::azure {

// True unless host is the storage domain (alone or after "https://" or
// "http://") or the account's own blob host.
bool isNonAzureHost(std::string_view host, std::string_view account);

// Sends through base; when anonymous, a copy of each request without its
// "Authorization" header (the caller's request stays as it is).
class azureHTTPTransport final : public s3client::http::RoundTripper {
 public:
  azureHTTPTransport(std::shared_ptr<s3client::http::RoundTripper> base, bool anonymous)
      : base_(std::move(base)), anonymous_(anonymous) {}
  Result<s3client::http::Response> RoundTrip(s3client::http::Request& req) override;
  void CloseIdleConnections() override {
    if (base_) base_->CloseIdleConnections();
  }

 private:
  std::shared_ptr<s3client::http::RoundTripper> base_;
  bool anonymous_;
};

struct loggingSender {
  std::shared_ptr<s3client::http::RoundTripper> base;
  // The endpoint without its scheme when it is not an Azure host.
  std::string RequestHost;
  s3client::RequestInitiatedCallback RequestCallback;
  s3client::RequestCompletedCallback ResponseCallback;
  s3client::ErrorCallback ErrorCallback;

  // Transport failures come back as s3client::URLError. With a response
  // callback, a 403 reply fails with the invalid-credentials error.
  Result<s3client::http::Response> Send(s3client::http::Request& req) const;
};

}  // namespace vorerero::cmd::azure
