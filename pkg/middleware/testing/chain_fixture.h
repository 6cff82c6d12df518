// The base of the chain tests: the real registry in its own migrated
// database, our own cache nodes as the process's cache client, and routing
// over the test's facade.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmd/bridge/router/routing.h"
#include "cmd/bridge/router/testing/routing_fixture.h"
#include "pkg/objectregistry/registry_test_fixture.h"
#include "pkg/wbc/process_client.h"
#include "tarnel/pkg/cache/testing/cluster.h"

namespace vorerero::middleware::testing {

template <class Facade>
class ChainFixture : public objectregistry::testing::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cluster_ = tarnel::cache::testing::StartCluster(2, 1);
    ASSERT_TRUE(cluster_.client);
    wbc::ProcessClient.store(cluster_.client);
    routes_.bridge_ = facade_;
    routes_.env_.bridge = [b = facade_] { return std::shared_ptr<bridge::Bridge>(b); };
    routing_ = bridge::router::NewRouting(routes_.env_);
  }
  // Every key that some cache node holds.
  std::set<std::string> cachedKeys() {
    std::set<std::string> keys;
    auto listed = cluster_.client->List(ctx_);
    EXPECT_FALSE(listed.Err) << listed.Err.Message();
    for (const auto& slot : listed.Slots) {
      for (const UUID& k : slot.value_or(std::vector<UUID>{})) keys.insert(k.String());
    }
    return keys;
  }
  void TearDown() override {
    if (routing_) routing_->Shutdown();
    wbc::ProcessClient.store(nullptr);
    RegistryTest::TearDown();
  }

  tarnel::cache::testing::Cluster cluster_;
  std::shared_ptr<Facade> facade_ = std::make_shared<Facade>();
  bridge::router::testing::routingEnv routes_;
  std::shared_ptr<bridge::router::Routing> routing_;
};

}  // namespace vorerero::middleware::testing
