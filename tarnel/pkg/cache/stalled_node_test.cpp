// Nodes that are alive but make no progress: processes stopped with SIGSTOP,
// whose connections stay open and whose kernel still takes a little data.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "tarnel/node/testing/local_cluster.h"
#include "tarnel/node/testing/node_process.h"
#include "tarnel/pkg/cache/client.h"
#include "tarnel/pkg/cache/testing/cluster.h"
#include "tarnel/pkg/plugins/kolvi_plugin.h"
#include "tarnel/pkg/tarnel/testing/read_shards.h"
#include "tarnel/pkg/tarnel/worker.h"

namespace tarnel::cache {
namespace {

using node::testing::NodeProcess;
using tarnel::testing::pattern;
using testing::Source;
using vorerero::Context;
using vorerero::UUID;
namespace errors = vorerero::errors;

// A 2+1 cluster: node 0 in this process, nodes 1 and 2 programs of their own.
class StalledNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto local = node::testing::LocalCluster::Start(1);
    ASSERT_TRUE(local.has_value()) << local.error().Message();
    local_ = *std::move(local);
    std::vector<std::string> remotes{local_->node(0).Address()};
    for (int i = 0; i < 2; ++i) {
      auto p = NodeProcess::Start(TARNEL_NODE_BINARY);
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      remotes.push_back((*p)->Address());
      procs_.push_back(*std::move(p));
    }
    auto client = NewClient(Context::Background(), plugins::NewKolviPlugin(2, 1, kolvi::Profile::kBalanced), false,
                            remotes, {.NodeIdleTimeout = std::chrono::seconds(1)});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = *std::move(client);
    // Connected before any node stops: a stopped node's open connection
    // is what a call would wait on without end. The first connection may
    // take longer than the idle timeout on a loaded machine; node
    // information waits for it (bounded, so a broken node still fails).
    Answers<NodeInfo> info;
    for (int i = 0; i < 300; ++i) {
      info = client_->InfoCluster(Context::Background());
      if (!info.Err) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(info.Err) << info.Err.Message();
  }

  // Stops node i (1 or 2). A code that waited for it would wait for ever:
  // the node is continued after a long while, so such a code ends with a
  // write that every node stored, which the tests refuse.
  void pause(size_t i) {
    procs_[i - 1]->Pause();
    rescuers_.emplace_back([p = procs_[i - 1].get()](const std::stop_token& stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; });
      p->Resume();
    });
  }

  KeyResult write(const std::string& data) {
    return client_->Write(Context::Background(), Source(data), static_cast<int64_t>(data.size()));
  }

  std::unique_ptr<node::testing::LocalCluster> local_;
  std::vector<std::unique_ptr<NodeProcess>> procs_;
  std::shared_ptr<Client> client_;
  std::vector<std::jthread> rescuers_;  // ended first: they use procs_
};

std::string readAll(Client& c, const UUID& key, int64_t size = -1) {
  auto r = c.Read(Context::Background(), key, {0, -1}, size);
  if (!r) return "error: " + r.error().Message();
  auto all = vorerero::io::ReadAll(*r->Reader);
  return all ? *all : "error: " + all.error().Message();
}

TEST_F(StalledNodeTest, WritesAndRemovesGoOnWithoutAStoppedNode) {
  pause(2);
  // One stripe, and many: the stopped node's shard stream must not hold the
  // encoder, and so the other nodes, back for longer than the idle timeout.
  for (size_t size : {size_t{5000}, size_t{3} << 20}) {
    const std::string data = pattern(size);
    KeyResult w = write(data);
    ASSERT_TRUE(errors::Is(w.Err, ErrObjectNoRedundancy)) << size << ": " << w.Err.Message();
    const NodesError* nodes = errors::As<NodesError>(w.Err);
    ASSERT_NE(nodes, nullptr);
    EXPECT_FALSE(nodes->Errors[0]);
    EXPECT_FALSE(nodes->Errors[1]);
    const RpcError* rpc = errors::As<RpcError>(nodes->Errors[2]);
    ASSERT_NE(rpc, nullptr) << nodes->Errors[2].Message();
    EXPECT_EQ(rpc->code, Code::kDeadlineExceeded) << rpc->message;
    EXPECT_EQ(readAll(*client_, w.Key), data) << size;
    // With its size, an object of one stripe is read whole from the two
    // nodes that answer, and the stopped one is let go.
    const int64_t before = WorkGiven();
    EXPECT_EQ(readAll(*client_, w.Key, static_cast<int64_t>(size)), data) << size;
    if (size == 5000) {
      EXPECT_EQ(WorkGiven(), before);
    }

    vorerero::Error removed = client_->Remove(Context::Background(), w.Key);
    EXPECT_TRUE(errors::Is(removed, ErrPartialRemove)) << removed.Message();
  }
}

TEST_F(StalledNodeTest, AWriteWithTooFewNodesLeftFailsDistinctly) {
  pause(1);
  pause(2);
  KeyResult w = write(pattern(5000));
  // Node 0's shard was removed again; the stopped nodes could not confirm
  // theirs gone, so the key comes back for a later removal.
  EXPECT_TRUE(errors::Is(w.Err, ErrPartialRollback)) << w.Err.Message();
  EXPECT_FALSE(w.Key.IsNil());
  EXPECT_TRUE(errors::Is(w.Err, ErrTooFewNodes)) << w.Err.Message();
  EXPECT_TRUE(errors::Is(w.Err, ErrObjectUnavailable)) << w.Err.Message();
  EXPECT_FALSE(errors::Is(w.Err, ErrNodesFull)) << w.Err.Message();
}

// A read holds two of the three streams; when the node of one of them stops
// mid-read, the spare takes its place within the idle timeout.
TEST_F(StalledNodeTest, AReadGoesOnFromTheOtherShardsWhenANodeStops) {
  // Shards far larger than what the transport buffers, so that the stopped
  // node still owes most of its shard.
  const std::string data = pattern(size_t{48} << 20);
  KeyResult w = write(data);
  ASSERT_FALSE(w.Err) << w.Err.Message();

  // Node 1 held back while the read starts: the streams held are nodes 0
  // and 2, node 1's is the spare.
  procs_[0]->Pause();
  auto r = client_->Read(Context::Background(), w.Key, {0, -1});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::string got(size_t{64} << 10, '\0');
  auto first = vorerero::io::ReadFull(*r->Reader, got);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  procs_[0]->Resume();
  pause(2);

  const auto stopped = std::chrono::steady_clock::now();
  auto rest = vorerero::io::ReadAll(*r->Reader);
  const auto waited = std::chrono::steady_clock::now() - stopped;
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  EXPECT_TRUE(got + *rest == data) << "the read came back with other bytes";
  // The idle timeout is a second; a read that waited for the node waited
  // for its rescue a minute later. The rest is the load of the machine.
  EXPECT_LT(waited, std::chrono::seconds(40));
}

TEST_F(StalledNodeTest, CallsOfEveryKindGiveUpOnAStoppedNode) {
  const std::string data = pattern(5000);
  KeyResult w = write(data);
  ASSERT_FALSE(w.Err) << w.Err.Message();
  pause(1);
  pause(2);

  auto stalled = [](const vorerero::Error& e) {
    const RpcError* rpc = errors::As<RpcError>(e);
    return rpc != nullptr && rpc->code == Code::kDeadlineExceeded;
  };
  auto expectStalled = [&](const char* what, const vorerero::Error& err) {
    const NodesError* nodes = errors::As<NodesError>(err);
    ASSERT_NE(nodes, nullptr) << what << ": " << err.Message();
    EXPECT_FALSE(nodes->Errors[0]) << what;
    EXPECT_TRUE(stalled(nodes->Errors[1])) << what << ": " << nodes->Errors[1].Message();
    EXPECT_TRUE(stalled(nodes->Errors[2])) << what << ": " << nodes->Errors[2].Message();
  };
  const auto start = std::chrono::steady_clock::now();
  Answers<std::vector<UUID>> listed = client_->List(Context::Background());
  EXPECT_TRUE(listed.Slots[0].has_value());
  expectStalled("List", listed.Err);
  expectStalled("InfoCluster", client_->InfoCluster(Context::Background()).Err);
  expectStalled("InfoObject", client_->InfoObject(Context::Background(), w.Key, false).Err);
  // One shard is not enough: the read fails instead of waiting for another,
  // also one that knows the size and asks for the whole object first.
  for (int64_t size : {int64_t{-1}, int64_t{5000}}) {
    auto r = client_->Read(Context::Background(), w.Key, {0, -1}, size);
    if (r) {
      auto all = vorerero::io::ReadAll(*r->Reader);
      EXPECT_FALSE(all.has_value()) << "read with one shard of two, size " << size;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tarnel::cache
