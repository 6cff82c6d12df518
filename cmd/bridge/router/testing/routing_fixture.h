// A routing environment for tests: secrets in memory, a configuration
// facade that knows a few backends and regions, and backend records for a
// filesystem root or an S3 endpoint.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "cmd/bridge/router/backend.h"
#include "cmd/bridge/testing/stub_bridge.h"
#include "cmd/fs/testing/store_fixture.h"
#include "pkg/conf/errors.h"

namespace vorerero::bridge::router::testing {

// Answers the backend and region lookups from maps the test fills.
class fakeBridge : public bridge::testing::StubBridge {
 public:
  Result<conf::Backend> GetBackend(const Context&, const UUID& id) override {
    std::lock_guard lock(mu);
    for (const auto& [name, b] : backends) {
      if (b.ID == id) return b;
    }
    return Unexpected(conf::ErrBackendNotFound);
  }
  Result<conf::Backend> GetBackendByName(const Context&, const std::string& name) override {
    std::lock_guard lock(mu);
    auto it = backends.find(name);
    if (it == backends.end()) return Unexpected(conf::ErrBackendNotFound);
    return it->second;
  }
  Result<conf::VirtualRegion> GetVirtualRegionByID(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    for (const auto& [name, r] : regions) {
      if (r.ID.String() == id) return r;
    }
    return Unexpected(conf::ErrVirtualRegionNotFound);
  }
  Result<conf::VirtualRegion> GetVirtualRegionByName(const Context&, const std::string& name) override {
    std::lock_guard lock(mu);
    auto it = regions.find(name);
    if (it == regions.end() || it->second.Restricted) return Unexpected(conf::ErrVirtualRegionNotFound);
    return it->second;
  }
  Result<conf::VirtualRegion> DefaultVirtualRegion(const Context&) override {
    std::lock_guard lock(mu);
    for (const auto& [name, r] : regions) {
      if (r.Default) return r;
    }
    return Unexpected(conf::ErrDefaultVirtualRegionNotFound);
  }

  void putBackend(const conf::Backend& b) {
    std::lock_guard lock(mu);
    backends[b.Name] = b;
  }
  void removeBackend(const std::string& name) {
    std::lock_guard lock(mu);
    backends.erase(name);
  }
  void putRegion(const conf::VirtualRegion& r) {
    std::lock_guard lock(mu);
    regions[r.Name] = r;
  }

  std::mutex mu;  // guards backends and regions
  std::map<std::string, conf::Backend> backends;
  std::map<std::string, conf::VirtualRegion> regions;
};

// A restricted cache region ("#WBC" or "#RC") with one upstream region.
inline conf::VirtualRegion cacheRegion(const UUID& id, const UUID& upstream, const std::string& name) {
  auto ur = std::make_shared<conf::UpstreamRegion>();
  ur->ID = upstream;
  ur->Name = name;
  ur->BackendID = UUID::NewRandom();
  conf::VirtualRegion r;
  r.ID = id;
  r.Name = name;
  r.Restricted = true;
  r.DataShards = 1;
  r.UpstreamRegions = {ur};
  return r;
}

// The registry's system rows of the two cache regions, as the migrations
// create them.
inline const UUID kWBCRegionID = *UUID::Parse("000e8450-3b81-4541-86f0-b1c5a5923912");
inline const UUID kWBCUpstreamID = *UUID::Parse("000dedfc-15fe-4d43-a799-5fd45ab08bb8");
inline const UUID kRCRegionID = *UUID::Parse("86b72aeb-1c78-4b62-8b13-262f56752ba5");
inline const UUID kRCUpstreamID = *UUID::Parse("01334995-83e9-45a0-bdff-79817c8e57e5");

// A fakeBridge that also answers the two cache regions.
class cacheRegionsBridge : public fakeBridge {
 public:
  Result<conf::VirtualRegion> GetWriteBackCacheVirtualRegion(const Context&) override { return wbc; }
  Result<conf::VirtualRegion> GetReadCacheVirtualRegion(const Context&) override { return rc; }
  conf::VirtualRegion wbc = cacheRegion(kWBCRegionID, kWBCUpstreamID, "#WBC");
  conf::VirtualRegion rc = cacheRegion(kRCRegionID, kRCUpstreamID, "#RC");
};

// A backend with one upstream region, whose simple virtual region is
// returned with it.
struct simpleSetup {
  conf::Backend backend;
  conf::VirtualRegion region;
};

inline simpleSetup simpleBackend(const std::string& name, const std::string& endpoint, const std::string& protocol,
                                 const std::string& upstreamRegion, const std::string& regionName) {
  simpleSetup s;
  s.backend.ID = UUID::NewRandom();
  s.backend.Name = name;
  s.backend.Endpoint = endpoint;
  s.backend.Protocol = protocol;
  s.backend.SecretsStorageID = "default";
  auto ur = std::make_shared<conf::UpstreamRegion>();
  ur->ID = UUID::NewRandom();
  ur->Name = upstreamRegion;
  ur->BackendID = s.backend.ID;
  ur->Backend = std::make_shared<conf::Backend>(s.backend);
  s.region.ID = UUID::NewRandom();
  s.region.Name = regionName;
  s.region.DataShards = 1;
  s.region.UpstreamRegions = {ur};
  auto vr = std::make_shared<conf::VirtualRegion>(s.region);
  ur->VirtualRegions = {vr};
  s.backend.UpstreamRegions = {ur};
  return s;
}

// A virtual bucket with one upstream bucket of the given name in region.
// The error of a result, or no error: never the error of a success.
template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error{} : r.error();
}

inline conf::VirtualBucket bucketIn(const std::string& name, const conf::VirtualRegion& region,
                                    const std::string& upstreamName) {
  conf::VirtualBucket vb;
  vb.ID = UUID::NewRandom();
  vb.Name = name;
  vb.VirtualRegionID = region.ID;
  vb.VirtualRegion = std::make_shared<conf::VirtualRegion>(region);
  auto ub = std::make_shared<conf::UpstreamBucket>();
  ub->Name = upstreamName;
  ub->VirtualRegionID = region.ID;
  ub->UpstreamRegionID = region.UpstreamRegions.front()->ID;
  vb.UpstreamBuckets = {ub};
  return vb;
}

// The environment of one test.
struct routingEnv {
  routingEnv() {
    secrets_ = secrets::NewMemoryStorage();
    env_.bridge = [b = bridge_] { return std::shared_ptr<Bridge>(b); };
    env_.secretsStorage = [this](const std::string& id) -> Result<std::shared_ptr<secrets::SecretsStorage>> {
      if (id != "default") return Unexpected(errors::Errorf("secrets storage with id \"{}\" not found", id));
      return secrets_;
    };
    env_.hub = nullptr;
    root_ = cmd::fs::testing::uniqueTempDir("router");
    std::filesystem::create_directories(root_);
  }
  ~routingEnv() { std::filesystem::remove_all(root_); }
  routingEnv(const routingEnv&) = delete;
  routingEnv& operator=(const routingEnv&) = delete;

  // A filesystem backend on this test's root, with stored credentials.
  simpleSetup fsBackend(const std::string& name = "local") {
    simpleSetup s = simpleBackend(name, "file://" + root_.string(), "fs", "local", name + "-region");
    EXPECT_FALSE(secrets_->WriteBackendCreds(ctx_, s.backend.ID, {"fs-key", "fs-secret"}));
    bridge_->putBackend(s.backend);
    bridge_->putRegion(s.region);
    return s;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<fakeBridge> bridge_ = std::make_shared<fakeBridge>();
  std::shared_ptr<secrets::SecretsStorage> secrets_;
  Environment env_;
  std::filesystem::path root_;
};

class RoutingTest : public ::testing::Test, protected routingEnv {};

}  // namespace vorerero::bridge::router::testing
