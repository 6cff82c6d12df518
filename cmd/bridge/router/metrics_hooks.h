// What routing feeds to the server's metrics and backend error history: the
// transfer counters per provider region, the backend availability gauge,
// the byte counts per backend, the per-backend transport and the S3
// client's request hooks (access-log lines of outgoing requests, errors).
//
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/conf/backend.h"
#include "s3client/client.h"

namespace vorerero::bridge::router::metrics {

// Transfer counters (labels provider, region, dispersal).
inline constexpr std::string_view kObjectBytesSent = "provider_region_object_bytes_sent";
inline constexpr std::string_view kObjectsSent = "provider_region_number_of_objects_sent";
inline constexpr std::string_view kInResponseTime = "provider_region_in_response_time";
inline constexpr std::string_view kObjectBytesReceived = "provider_region_object_bytes_received";
inline constexpr std::string_view kObjectsReceived = "provider_region_number_of_objects_received";
inline constexpr std::string_view kOutResponseTime = "provider_region_out_response_time";

// Seconds from start until now, the unit of the response-time counters.
double SecondsSince(std::chrono::steady_clock::time_point start);

void AddProviderRegion(std::string_view counter, const std::string& provider, const std::string& region,
                       const std::string& dispersal, double amount);
// "backend_available" of the backend name.
void SetBackendAvailable(const std::string& backend, double value);
// "backend_bytes_read" / "backend_bytes_sent" and their totals.
void AddBackendBytesRead(const std::string& backend, int64_t n);
void AddBackendBytesSent(const std::string& backend, int64_t n);
// Marks every unresolved error recorded for the backend as resolved.
Error ResetBackendErrors(const UUID& backendID);

// What the hooks reach above routing, installed once at start-up: the
// backend error history and the backends by name. Without them errors are
// dropped and transports have no provider (tests).
struct HookServices {
  // A failed exchange with the named backend; ctx carries the request id.
  std::function<void(const Context& ctx, const std::string& backend, const Error& err)> report;
  std::function<Error(const UUID& backendID)> reset;
  // The configured backend of that name; conf::ErrBackendNotFound when none.
  std::function<Result<conf::Backend>(const std::string& name)> backendByName;
};
void SetHookServices(HookServices services);

// The transport of one backend's client: fixed connection settings, and
// its bytes counted under the backend's name; when the backend's provider
// and the region are known, connect times and requests sent are counted
// under both. A backend lookup that fails for another reason than "backend
// not found" fails.
Result<std::shared_ptr<s3client::http::RoundTripper>> NewPrometheusLoggingTransport(const std::string& backend,
                                                                                    const std::string& region);
s3client::RequestInitiatedCallback GetRequestCallback(const std::string& backend, const std::string& requestID,
                                                      const std::string& provider);
s3client::RequestCompletedCallback GetResponseCallback(const std::string& backend, const std::string& requestID,
                                                       const std::string& provider);
s3client::ErrorCallback GetErrorCallback(const std::string& backend);

}  // namespace vorerero::bridge::router::metrics
