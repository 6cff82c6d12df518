/*
 * Supplies metric updates and the callbacks that follow an outgoing storage request. The request
 * callback logs a line at the start, the response callback logs one at the end and marks the
 * backend available if there was no error, and the error callback passes failures to a hook.
 * Transports built here count bytes, connects and operations through an observer. The hooks sit in
 * one mutex-guarded value that is copied at each use, so a replacement applies to the next error,
 * while a transport keeps the provider label found when it was built.
 */
#include "cmd/bridge/router/metrics_hooks.h"

#include <fmt/format.h>

#include <mutex>

#include "cmd/logger/logger.h"
#include "cmd/metrics/bridge_metrics.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/provider/provider.h"
#include "s3client/transport.h"

namespace vorerero::bridge::router::metrics {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // Whole seconds and the remainder are converted apart and then added: 2,500,000,000 ns gives 2 +
  // 0.5 = 2.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

namespace {

using vorerero::metrics::Counter;
using vorerero::metrics::Family;

// Null for a name outside these six; AddProviderRegion then records nothing and reports no error.
Family<Counter>* providerRegionFamily(std::string_view counter) {
  auto& m = cmd::bridgeMetrics();
  if (counter == kObjectBytesSent) return &m.providerRegionObjectBytesSent;
  if (counter == kObjectsSent) return &m.providerRegionObjectsSent;
  if (counter == kInResponseTime) return &m.providerRegionInResponseTime;
  if (counter == kObjectBytesReceived) return &m.providerRegionObjectBytesReceived;
  if (counter == kObjectsReceived) return &m.providerRegionObjectsReceived;
  if (counter == kOutResponseTime) return &m.providerRegionOutResponseTime;
  return nullptr;
}

std::mutex servicesMu;  // guards services
HookServices services;

// Returns a copy so that hooks run with the mutex released. A hook that called SetHookServices
// under the lock would deadlock, as std::mutex is not recursive.
HookServices currentServices() {
  std::lock_guard lock(servicesMu);
  return services;
}

// The authentication label of an outgoing request, from its own headers
// and query, as the access log labels incoming ones.
std::string_view outgoingAuthLabel(const s3client::http::Request& r, std::string_view provider) {
  // Decided by provider alone, before any header or query is looked at.
  if (provider == "google" || provider == "azure") return "V1";
  std::string auth = s3client::http::HeaderGet(r.Headers, "Authorization");
  const std::string& q = r.Url.RawQuery;
  if (auth.starts_with("AWS4-HMAC-SHA256") || q.find("X-Amz-Credential=") != std::string::npos) return "V4";
  // The space after "AWS" is part of the test, so the scheme must be exactly that word. A
  // presigned URL has no header and is recognised by its query, which is why the empty-header case
  // comes last.
  if (auth.starts_with("AWS ") || q.find("AWSAccessKeyId=") != std::string::npos) return "V2";
  if (auth.empty()) return "AN";
  return "??";
}

void logOutgoing(const std::string& backend, const std::string& requestID, const std::string& provider,
                 const s3client::http::Request& r, int status, int64_t size, std::chrono::nanoseconds took,
                 const Error& err) {
  std::vector<LogField> fields{{"Node", backend}};
  // A presigned or shared-access URL carries its signature in the query:
  // the log keeps the URL, not the secret.
  std::string url = s3client::redactedURL(r.Url);
  std::string_view label = outgoingAuthLabel(r, provider);
  std::string clock = logger::GetCurrentTimestamp();
  constexpr std::string_view proto = "HTTP/1.1";
  // This combination of zero values marks the start of a request, as GetRequestCallback passes it.
  // Any other combination is logged as a finished exchange.
  if (status == 0 && size == 0 && took.count() == 0 && !err) {
    logger::Info(fmt::format("{} +{} {:<4} {} {} {}", clock, requestID, r.Method, url, label, proto), fields);
    return;
  }
  // A negative size stands for an unknown length: -1 prints as "-b", while 0 prints as "0b".
  std::string sizeText = size < 0 ? "-" : std::to_string(size);
  double ms = std::chrono::duration<double, std::milli>(took).count();
  if (err) {
    logger::Error(fmt::format("{} -{} {} {} {}b {:.0f}ms {} {} {}", clock, requestID, err.Message(), status, sizeText,
                              ms, url, label, proto),
                  fields);
    return;
  }
  logger::Info(
      fmt::format("{} -{} {:<4} {}b {:.0f}ms {} {} {}", clock, requestID, status, sizeText, ms, url, label, proto),
      fields);
}

}  // namespace

void AddProviderRegion(std::string_view counter, const std::string& provider, const std::string& region,
                       const std::string& dispersal, double amount) {
  if (auto* fam = providerRegionFamily(counter)) fam->With({provider, region, dispersal}).Inc(amount);
}

void SetBackendAvailable(const std::string& backend, double value) {
  cmd::bridgeMetrics().backendAvailable.With({backend}).Set(value);
}

void AddBackendBytesRead(const std::string& backend, int64_t n) {
  // Keeps zero and negative counts out, so these counters do not go down.
  if (n <= 0) return;
  auto& m = cmd::bridgeMetrics();
  // The per-backend and total series are separate counters, so both must be raised here and in the
  // observer callbacks below.
  m.backendBytesRead.With({backend}).Add(static_cast<double>(n));
  m.backendBytesReadTotal.Inc(static_cast<double>(n));
}

void AddBackendBytesSent(const std::string& backend, int64_t n) {
  if (n <= 0) return;
  auto& m = cmd::bridgeMetrics();
  m.backendBytesSent.With({backend}).Add(static_cast<double>(n));
  m.backendBytesSentTotal.Inc(static_cast<double>(n));
}

void SetHookServices(HookServices s) {
  std::lock_guard lock(servicesMu);
  // Replaces the whole set: a hook left empty in s is no longer called, even if it was set before.
  services = std::move(s);
}

Error ResetBackendErrors(const UUID& backendID) {
  auto s = currentServices();
  // With no reset hook installed this reports success and does nothing.
  return s.reset ? s.reset(backendID) : Error{};
}

Result<std::shared_ptr<s3client::http::RoundTripper>> NewPrometheusLoggingTransport(const std::string& backend,
                                                                                    const std::string& region) {
  std::string provider;
  // An unknown backend, or no lookup hook, leaves provider empty and still yields a transport with
  // byte counters. Any other lookup error stops the construction.
  if (auto s = currentServices(); s.backendByName) {
    auto b = s.backendByName(backend);
    if (b) {
      provider = conf::provider::FromEndpoint(b->Endpoint);
    } else if (!errors::Is(b.error(), conf::ErrBackendNotFound)) {
      return Unexpected(b.error());
    }
  }
  auto observer = std::make_shared<s3client::TransportObserver>();
  auto& m = cmd::bridgeMetrics();
  // The series are found once here: the callbacks add without a lookup.
  auto* read = &m.backendBytesRead.With({backend});
  auto* sent = &m.backendBytesSent.With({backend});
  // Holds a raw pointer to the series and a reference to the metrics, so both must outlive the
  // transport.
  observer->BytesRead = [read, &m](int64_t n) {
    read->Add(static_cast<double>(n));
    m.backendBytesReadTotal.Inc(static_cast<double>(n));
  };
  observer->BytesSent = [sent, &m](int64_t n) {
    sent->Add(static_cast<double>(n));
    m.backendBytesSentTotal.Inc(static_cast<double>(n));
  };
  // Both labels are needed for these series; without them the two callbacks stay unset.
  if (!provider.empty() && !region.empty()) {
    auto* connect = &m.backendConnectSeconds.With({provider, region});
    observer->Connected = [connect](double seconds) { connect->Observe(seconds); };
    // The method is known only per request, so this series has to be looked up on each call.
    observer->RequestSent = [provider, region, &m](const std::string& method) {
      m.backendOperations.With({provider, region, method}).Inc();
    };
  }
  return std::shared_ptr<s3client::http::RoundTripper>(s3client::NewCurlTransport({
      .MaxIdle = 1024,
      .MaxIdlePerHost = 1024,
      .IdleSeconds = 30,
      .ExpectContinueMs = 1000,
      .Observer = std::move(observer),
  }));
}

s3client::RequestInitiatedCallback GetRequestCallback(const std::string& backend, const std::string& requestID,
                                                      const std::string& provider) {
  // Captures copies of the strings, since the callback runs after this function has returned.
  return [backend, requestID, provider](const s3client::http::Request& r) {
    logOutgoing(backend, requestID, provider, r, 0, 0, {}, {});
  };
}

s3client::RequestCompletedCallback GetResponseCallback(const std::string& backend, const std::string& requestID,
                                                       const std::string& provider) {
  return [backend, requestID, provider](const s3client::http::Request& r, const s3client::http::Response& resp,
                                        std::chrono::system_clock::time_point start, const Error& err) {
    // A failed exchange without a reply comes with status 0.
    int status = resp.StatusCode;
    // Without a reply the size is logged as 0 whatever ContentLength holds.
    int64_t size = status == 0 ? 0 : resp.ContentLength;
    // A reply without err counts as available whatever its status code. A failure leaves the gauge
    // as it was.
    if (!err) SetBackendAvailable(backend, 1);
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start);
    // A response line never reads as a request line.
    if (took.count() == 0) took = std::chrono::nanoseconds(1);
    logOutgoing(backend, requestID, provider, r, status, size, took, err);
  };
}

s3client::ErrorCallback GetErrorCallback(const std::string& backend) {
  return [backend](const Error& err) {
    // Read at call time, so a hook installed after this callback was created is still used. With
    // no report hook the error is dropped.
    auto s = currentServices();
    if (s.report) s.report(Context::Background(), backend, err);
  };
}

}  // namespace vorerero::bridge::router::metrics
