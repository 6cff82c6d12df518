#include "cmd/bridge/router/routing.h"

namespace vorerero::bridge::router {

namespace {

const Error errNoRouting = errors::New("backend routing is not available");

class unavailable final : public Routing {
 public:
  Result<std::shared_ptr<BackendRouter>> NewBackendRouterFromRegionName(const Context&, const std::string&) override {
    return Unexpected(errNoRouting);
  }
  Result<std::shared_ptr<BackendRouter>> NewBackendRouterFromRegionID(const Context&, const std::string&) override {
    return Unexpected(errNoRouting);
  }
  Result<std::shared_ptr<BackendRouter>> NewWriteBackCacheBackendRouter(const Context&) override {
    return Unexpected(errNoRouting);
  }
  Result<std::shared_ptr<BackendRouter>> NewReadCacheBackendRouter(const Context&) override {
    return Unexpected(errNoRouting);
  }
  Result<std::shared_ptr<cmd::ObjectLayer>> newBackendClient(const Context&, const conf::Backend&,
                                                             const std::string&) override {
    return Unexpected(errNoRouting);
  }
  void runBackendHealthCheck(const Context&, const conf::Backend&) override {}
  Result<std::shared_ptr<BackendRouter>> routerForSegment(const Context&,
                                                          const objectregistry::SegmentInstance&) override {
    return Unexpected(errNoRouting);
  }
  void Shutdown() override {}
};

}  // namespace

std::shared_ptr<Routing> unavailableRouting() { return std::make_shared<unavailable>(); }

}  // namespace vorerero::bridge::router
