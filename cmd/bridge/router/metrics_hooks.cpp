#include "cmd/bridge/router/metrics_hooks.h"

namespace vorerero::bridge::router::metrics {

void AddProviderRegion(std::string_view, const std::string&, const std::string&, const std::string&, double) {}
void SetBackendAvailable(const std::string&, double) {}
void AddBackendBytesRead(const std::string&, int64_t) {}
void AddBackendBytesSent(const std::string&, int64_t) {}
Error ResetBackendErrors(const UUID&) { return {}; }

Result<std::shared_ptr<s3client::http::RoundTripper>> NewPrometheusLoggingTransport(const std::string&,
                                                                                    const std::string&) {
  return std::shared_ptr<s3client::http::RoundTripper>();
}

s3client::RequestInitiatedCallback GetRequestCallback(const std::string&, const std::string&, const std::string&) {
  return [](const s3client::http::Request&) {};
}

s3client::RequestCompletedCallback GetResponseCallback(const std::string&, const std::string&, const std::string&) {
  return [](const s3client::http::Request&, const s3client::http::Response&, std::chrono::system_clock::time_point,
            const Error&) {};
}

s3client::ErrorCallback GetErrorCallback(const std::string&) {
  return [](const Error&) {};
}

}  // namespace vorerero::bridge::router::metrics
