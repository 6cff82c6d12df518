// What routing feeds to the server's metrics and backend error history: the
// transfer counters per provider region, the backend availability gauge,
// the byte counts per backend, the per-backend transport and the S3
// client's request hooks. These are stand-ins that record nothing until
// the metrics registry exists; callers already call them where the
// figures arise.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "s3client/client.h"

namespace vorerero::bridge::router::metrics {

// Transfer counters (labels provider, region, dispersal).
inline constexpr std::string_view kObjectBytesSent = "provider_region_object_bytes_sent";
inline constexpr std::string_view kObjectsSent = "provider_region_number_of_objects_sent";
inline constexpr std::string_view kInResponseTime = "provider_region_in_response_time";
inline constexpr std::string_view kObjectBytesReceived = "provider_region_object_bytes_received";
inline constexpr std::string_view kObjectsReceived = "provider_region_number_of_objects_received";
inline constexpr std::string_view kOutResponseTime = "provider_region_out_response_time";

void AddProviderRegion(std::string_view counter, const std::string& provider, const std::string& region,
                       const std::string& dispersal, double amount);
// "backend_available" of the backend name.
void SetBackendAvailable(const std::string& backend, double value);
// "backend_bytes_read" / "backend_bytes_sent" and their totals.
void AddBackendBytesRead(const std::string& backend, int64_t n);
void AddBackendBytesSent(const std::string& backend, int64_t n);
// Marks every unresolved error recorded for the backend as resolved.
Error ResetBackendErrors(const UUID& backendID);

// The transport of one backend that records its traffic; null keeps the
// client's own transport.
Result<std::shared_ptr<s3client::http::RoundTripper>> NewPrometheusLoggingTransport(const std::string& backend,
                                                                                    const std::string& region);
s3client::RequestInitiatedCallback GetRequestCallback(const std::string& backend, const std::string& requestID,
                                                      const std::string& provider);
s3client::RequestCompletedCallback GetResponseCallback(const std::string& backend, const std::string& requestID,
                                                       const std::string& provider);
s3client::ErrorCallback GetErrorCallback(const std::string& backend);

}  // namespace vorerero::bridge::router::metrics
