/*
 * Polls a backend until it answers, its record is gone or polling is stopped. Each backend name
 * has at most one poller thread at work, which calls pollOnce at an interval and turns the outcome
 * into metrics, broadcasts and the end of the loop. The starter, the threads and Shutdown share
 * the set of names, the list of pollers and the stop flag, all under mu_.
 */
#include "cmd/bridge/router/backend_health.h"

#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "cmd/bridge/router/backend_errors.h"
#include "cmd/bridge/router/metrics_hooks.h"
#include "cmd/logger/logger.h"
#include "pkg/conf/errors.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::bridge::router {

healthChecker::healthChecker(backendClients& clients) : clients_(clients) {}

bool healthChecker::Polled(const std::string& name) const {
  std::lock_guard lock(mu_);
  return polled_.contains(name);
}

void healthChecker::runBackendHealthCheck(const Context& ctx, const conf::Backend& b) {
  std::lock_guard lock(mu_);
  // The insert tests and claims the name in one step under the lock, so two calls at once for one
  // backend start a single poller.
  if (stopped_ || !polled_.insert(b.Name).second) return;
  metrics::SetBackendAvailable(b.Name, 0);
  // Pollers that have ended are joined at once.
  pollers_.remove_if([](const std::unique_ptr<poller>& p) { return p->finished.load(); });
  auto p = std::make_unique<poller>();
  poller* self = p.get();
  p->thread = std::jthread([this, self, ctx, b] {
    poll(ctx, b);
    {
      std::lock_guard lock(mu_);
      polled_.erase(b.Name);
    }
    self->finished = true;
  });
  pollers_.push_back(std::move(p));
}

void healthChecker::Shutdown() {
  std::list<std::unique_ptr<poller>> pollers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The list is taken out under the lock but joined outside it: an ending poller needs mu_ to
    // erase its name. The stop signal must precede the join, or a waiting poller would hold it up.
    pollers.swap(pollers_);
  }
  stop_.second();
  pollers.clear();  // joins
}

void healthChecker::broadcast(const Context& ctx, const std::string& name, bool available) {
  ws::Hub* hub = clients_.env().hub;
  if (hub == nullptr || !hub->HasSubscribers()) return;
  const nlohmann::json content = {{"backend", name}, {"available", available}};
  (void)hub->WebSocketBroadcast(ctx, ws::wsMessage{.Type = "BACKEND_STATUS_CHANGED",
                                                   .AdminOnly = false,
                                                   .Content = content.dump()});  // only fails on shutdown
}

healthChecker::outcome healthChecker::pollOnce(const Context& ctx, const conf::Backend& started) {
  logger::Info(fmt::format("healthcheck started, polling backend {}", started.ID.String()));
  std::shared_ptr<Bridge> bridge = clients_.env().bridge ? clients_.env().bridge() : nullptr;
  if (!bridge) return outcome::failed;
  auto current = bridge->GetBackend(ctx, started.ID);
  if (!current) return errors::Is(current.error(), conf::ErrBackendNotFound) ? outcome::gone : outcome::failed;
  // The record just read: its endpoint may have changed since the failure.
  const Context pollCtx = Context::WithValue(ctx, reqtrace::RequestIDKey, std::string("health-check"));
  auto client = clients_.newBackendClient(pollCtx, *current, "");
  if (!client) return outcome::failed;
  auto buckets = (*client)->ListBuckets(pollCtx);
  // A refusal still shows that the backend is up: an AccessDenied reply counts as answered, a
  // refused connection as failed.
  switch (sdkErrorToObjectError(buckets ? Error() : buckets.error())) {
    case cmd::ErrBadUpstream:
    case cmd::ErrUpstreamTimeout:
    case cmd::ErrUpstreamConnect:
      return outcome::failed;
    default:
      return outcome::answered;
  }
}

void healthChecker::poll(const Context& given, const conf::Backend& started) {
  // Ends with the caller's context or with Shutdown.
  auto [ctx, cancel] = Context::WithCancel(given);
  OnDoneRegistration onStop = stop_.first.OnDone(cancel);
  const std::string id = started.ID.String();
  // Limits broadcasts to changes: failed, failed, answered sends one false and one true, while an
  // answer at the first poll sends none.
  bool notified = false;
  try {
    while (!ctx.Done()) {
      switch (pollOnce(ctx, started)) {
        case outcome::gone:
          cancel();
          return;
        case outcome::answered:
          metrics::SetBackendAvailable(started.Name, 1);
          logger::Info(fmt::format("healthcheck successful, ending polling of backend {}", id));
          metrics::SetBackendAvailable(started.Name, 1);
          (void)metrics::ResetBackendErrors(started.ID);  // its outcome is not needed
          if (notified) broadcast(ctx, started.Name, true);
          cancel();
          return;
        case outcome::failed:
          break;
      }
      logger::Info(fmt::format("healthcheck failed, continue poll of backend {}", id));
      metrics::SetBackendAvailable(started.Name, 0);
      if (!notified) {
        notified = true;
        broadcast(ctx, started.Name, false);
      }
      if (ctx.WaitFor(clients_.env().healthCheckInterval)) break;
    }
  } catch (const std::exception& e) {
    // An exception leaving the thread's function would terminate the process. Caught here, it ends
    // this poll only, and the name is still erased afterwards, so a later call can start a new
    // one.
    logger::Info(fmt::format("panic recover: {}\n", e.what()));
  } catch (...) {
    logger::Info("panic recover: unknown fault\n");
  }
  cancel();
}

}  // namespace vorerero::bridge::router
