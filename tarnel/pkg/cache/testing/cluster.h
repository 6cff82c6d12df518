// A cache cluster for tests: k+m local nodes and a client over them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/io.h"
#include "tarnel/node/testing/local_cluster.h"
#include "tarnel/pkg/cache/client.h"
#include "tarnel/pkg/plugins/kolvi_plugin.h"

namespace tarnel::cache::testing {

struct Cluster {
  std::unique_ptr<node::testing::LocalCluster> nodes;
  std::shared_ptr<Client> client;

  node::Node& node(size_t i) { return nodes->node(i); }
};

// REQUIRES: called inside a test (it asserts).
inline Cluster StartCluster(int64_t k, int64_t m, bool discardData = false, const node::Options& options = {},
                            const ClientOptions& clientOptions = {}) {
  Cluster c;
  auto nodes = node::testing::LocalCluster::Start(k + m, options);
  EXPECT_TRUE(nodes.has_value()) << nodes.error().Message();
  if (!nodes) return c;
  c.nodes = *std::move(nodes);
  // Blocks as large as the nodes take: tests of small blocks set them there.
  ClientOptions co = clientOptions;
  co.WriteBlock = options.maxBlock;
  auto client = NewClient(vorerero::Context::Background(), plugins::NewKolviPlugin(k, m, kolvi::Profile::kBalanced),
                          discardData, c.nodes->Addresses(), co);
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  if (!client) return c;
  c.client = *std::move(client);
  // Now and then a fresh node's first connection on loopback fails, and the
  // channel then backs off for about a second, failing calls fast: the tests
  // start once every node has answered (bounded, so a broken node still fails).
  Answers<NodeInfo> info;
  for (int i = 0; i < 300; ++i) {
    info = c.client->InfoCluster(vorerero::Context::Background());
    if (!info.Err) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(info.Err) << info.Err.Message();
  return c;
}

// A source that owns its bytes.
inline std::unique_ptr<vorerero::io::ReadCloser> Source(std::string data) {
  class source final : public vorerero::io::ReadCloser {
   public:
    explicit source(std::string d) : r_(std::move(d)) {}
    vorerero::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
    vorerero::Error Close() override { return {}; }

   private:
    vorerero::io::StringReader r_;
  };
  return std::make_unique<source>(std::move(data));
}

// Writes data and expects a clean outcome; the new key.
inline vorerero::UUID MustWrite(Cluster& c, const std::string& data) {
  KeyResult w = c.client->Write(vorerero::Context::Background(), Source(data), static_cast<int64_t>(data.size()));
  EXPECT_FALSE(w.Err) << w.Err.Message();
  EXPECT_FALSE(w.Key.IsNil());
  return w.Key;
}

}  // namespace tarnel::cache::testing
