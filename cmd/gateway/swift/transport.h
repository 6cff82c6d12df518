// swiftHTTPTransport: the transport of every Swift connection. It takes
// the request id out of the user agent ("<agent>||<request id>"), so Swift
// never sees it, and reports each exchange to the backend's request,
// response and error callbacks under that id.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "s3client/client.h"
#include "s3client/pkg/http/request.h"

namespace vorerero::cmd::swift {

// The backend's callbacks by request id and provider key; any may be empty.
struct TransportHooks {
  std::function<s3client::RequestInitiatedCallback(const std::string& requestID, const std::string& provider)>
      onRequest;
  std::function<s3client::RequestCompletedCallback(const std::string& requestID, const std::string& provider)>
      onResponse;
  s3client::ErrorCallback onError;
};

class swiftHTTPTransport final : public s3client::http::RoundTripper {
 public:
  swiftHTTPTransport(std::shared_ptr<s3client::http::RoundTripper> base, bool anonymous, TransportHooks hooks,
                     std::string provider)
      : base_(std::move(base)), anonymous_(anonymous), hooks_(std::move(hooks)), provider_(std::move(provider)) {}
  Result<s3client::http::Response> RoundTrip(s3client::http::Request& req) override;
  void CloseIdleConnections() override {
    if (base_) base_->CloseIdleConnections();
  }

 private:
  std::shared_ptr<s3client::http::RoundTripper> base_;
  bool anonymous_;
  TransportHooks hooks_;
  std::string provider_;
};

}  // namespace vorerero::cmd::swift
