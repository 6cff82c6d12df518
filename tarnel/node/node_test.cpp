#include "tarnel/node/node.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tarnel/node/testing/local_cluster.h"
#include "tarnel/pkg/cache/block_reader.h"
#include "tarnel/pkg/cache/cache_node.h"
#include "tarnel/pkg/cache/client.h"
#include "tarnel/pkg/cache/pb/cache.grpc.pb.h"
#include "tarnel/pkg/cache/testing/cluster.h"
#include "tarnel/pkg/tarnel/coder.h"
#include "tarnel/pkg/tarnel/testing/read_shards.h"
#include "tarnel/pkg/tarnel/testing/wait.h"

namespace tarnel::node {
namespace {

using grpc::StatusCode;
using vorerero::Context;
using vorerero::UUID;

std::string bytes(const UUID& k) { return std::string(k.bytes().begin(), k.bytes().end()); }

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing::LocalCluster::Start(1);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = *std::move(c);
    stub_ = pb::Cache::NewStub(grpc::CreateChannel(cluster_->node(0).Address(), grpc::InsecureChannelCredentials()));
  }

  // Announces a shard and streams the given bodies; the final status.
  grpc::Status writeShard(const UUID& key, int64_t size, const std::vector<std::string>& bodies, bool badHash = false) {
    grpc::ClientContext c1;
    pb::WriteRequest req;
    req.set_object_key(bytes(key));
    req.set_object_size(size);
    req.set_shard_size(size);
    pb::WriteResponse resp;
    if (auto st = stub_->Write(&c1, req, &resp); !st.ok()) return st;
    block_ = resp.shard_block();
    grpc::ClientContext c2;
    pb::WriteDataResponse done;
    auto w = stub_->WriteData(&c2, &done);
    pb::WriteDataRequest head;
    head.mutable_head()->set_object_key(bytes(key));
    w->Write(head);
    cache::BlockHasher h;
    uint64_t seq = 0;
    for (const std::string& b : bodies) {
      pb::WriteDataRequest msg;
      msg.mutable_body()->set_object_data(b);
      cache::BlockHash sum = h.Sum(b, seq++);
      if (badHash) sum[0] ^= 1;
      msg.mutable_body()->set_object_hash(sum.data(), sum.size());
      if (!w->Write(msg)) break;
    }
    w->WritesDone();
    return w->Finish();
  }

  std::unique_ptr<testing::LocalCluster> cluster_;
  std::unique_ptr<pb::Cache::Stub> stub_;
  int32_t block_ = 0;
};

TEST_F(NodeTest, UnknownKeysAreNotFoundOnReadAndInfoShardButRemoveSucceeds) {
  const UUID key = UUID::NewRandom();
  grpc::ClientContext c1;
  pb::ReadRequest rr;
  rr.set_object_key(bytes(key));
  rr.set_object_end(-1);
  auto reader = stub_->Read(&c1, rr);
  pb::ReadResponse msg;
  EXPECT_FALSE(reader->Read(&msg));
  EXPECT_EQ(reader->Finish().error_code(), StatusCode::NOT_FOUND);

  grpc::ClientContext c2;
  pb::ShardInfoRequest ir;
  ir.set_object_key(bytes(key));
  pb::ShardInfoResponse info;
  EXPECT_EQ(stub_->InfoShard(&c2, ir, &info).error_code(), StatusCode::NOT_FOUND);

  grpc::ClientContext c3;
  pb::RemoveRequest rm;
  rm.set_object_key(bytes(key));
  pb::RemoveResponse removed;
  EXPECT_TRUE(stub_->Remove(&c3, rm, &removed).ok());
}

TEST_F(NodeTest, KeepsTheBlockFraming) {
  struct framing {
    const char* name;
    int64_t size;
    std::vector<size_t> bodies;  // body lengths sent
    StatusCode want;
  };
  // The node answers a 10,000-byte shard with blocks of 12,288 bytes.
  const std::vector<framing> cases{
      {"OneShortBody", 10000, {10000}, StatusCode::OK},
      {"EmptyShardOneEmptyBody", 0, {0}, StatusCode::OK},
      {"WholeBlockNeedsAnEmptyBody", 4096, {4096}, StatusCode::DATA_LOSS},
      {"WholeBlockThenEmpty", 4096, {4096, 0}, StatusCode::OK},
      {"TooFewBytes", 10000, {9000}, StatusCode::DATA_LOSS},
      {"TooManyBytes", 100, {101}, StatusCode::DATA_LOSS},
      {"BodyAfterTheLast", 10000, {5000, 5000}, StatusCode::INVALID_ARGUMENT},
  };
  for (const framing& f : cases) {
    const UUID key = UUID::NewRandom();
    std::vector<std::string> bodies;
    for (size_t n : f.bodies) bodies.emplace_back(n, 'z');
    EXPECT_EQ(writeShard(key, f.size, bodies).error_code(), f.want) << f.name;
    const bool stored = cluster_->node(0).store().Get(key).has_value();
    EXPECT_EQ(stored, f.want == StatusCode::OK) << f.name;
  }
  EXPECT_EQ(writeShard(UUID::NewRandom(), 5, {"abcde"}, true).error_code(), StatusCode::DATA_LOSS);
}

TEST_F(NodeTest, BlocksFollowTheShardSizeUpToTheLimit) {
  // Node default: blocks of at most 1 MiB, in whole pages of 4,096.
  for (auto [size, want] : std::vector<std::pair<int64_t, int32_t>>{
           {0, 4096}, {1, 4096}, {4097, 8192}, {int64_t{1} << 30, 1 << 20}, {INT64_MAX, 1 << 20}}) {
    grpc::ClientContext c;
    pb::WriteRequest req;
    req.set_object_key(bytes(UUID::NewRandom()));
    req.set_object_size(size);
    req.set_shard_size(size);
    pb::WriteResponse resp;
    ASSERT_TRUE(stub_->Write(&c, req, &resp).ok());
    EXPECT_EQ(resp.shard_block(), want) << size;
  }
}

TEST_F(NodeTest, DataWithoutAnnouncedWriteIsRefused) {
  grpc::ClientContext c;
  pb::WriteDataResponse done;
  auto w = stub_->WriteData(&c, &done);
  pb::WriteDataRequest head;
  head.mutable_head()->set_object_key(bytes(UUID::NewRandom()));
  w->Write(head);
  w->WritesDone();
  EXPECT_EQ(w->Finish().error_code(), StatusCode::FAILED_PRECONDITION);
}

TEST_F(NodeTest, ARangedReadStartsAtTheStripeOfItsStart) {
  // One node holding shard 0 of a 2+1 object, written by hand.
  auto plugin = plugins::NewKolviPlugin(2, 1, kolvi::Profile::kBalanced);
  auto coder = NewCoderWithSize(*plugin, 300000, false);  // c0 = 2,048, S = 4,096
  ASSERT_TRUE(coder.has_value());
  const std::string data = tarnel::testing::pattern(300000);
  auto shards = tarnel::testing::readShards(coder->Encode(Context::Background(), cache::testing::Source(data)));
  const std::string& shard0 = shards[0].data;
  auto node = cache::detail::dialNode(cluster_->node(0).Address(), nullptr);
  ASSERT_TRUE(node.has_value());
  const UUID key = UUID::NewRandom();
  vorerero::io::StringReader src(shard0);
  cache::ShardInfo info{*coder->Metadata(), 300000, 0, static_cast<int64_t>(shard0.size()), 0};
  ASSERT_FALSE((*node)->write(Context::Background(), key, info, src));

  for (auto [start, end] :
       std::vector<std::pair<int64_t, int64_t>>{{0, -1}, {5000, 9000}, {4096, 4097}, {299999, -1}}) {
    auto r = (*node)->read(Context::Background(), key, {start, end});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->info.ShardSize, static_cast<int64_t>(shard0.size()));
    auto got = vorerero::io::ReadAll(*r->reader);  // checks every body's hashsum, numbered from 0
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto ranges = coder->ShardRanges(start, end == -1 ? 300000 : end);
    const int64_t from = (*ranges)[0].Start;
    const int64_t to = std::min<int64_t>((*ranges)[0].End, shard0.size());
    EXPECT_EQ(*got, shard0.substr(from, to - from)) << start;
  }
}

TEST_F(NodeTest, StopsAndServesAgainOnTheSamePort) {
  Node& n = cluster_->node(0);
  const std::string address = n.Address();
  n.Stop();
  grpc::ClientContext c1;
  pb::NodeInfoResponse info;
  EXPECT_EQ(stub_->InfoNode(&c1, pb::NodeInfoRequest(), &info).error_code(), StatusCode::UNAVAILABLE);
  ASSERT_FALSE(n.Restart());
  EXPECT_EQ(n.Address(), address);
  auto fresh = pb::Cache::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext c2;
  EXPECT_TRUE(fresh->InfoNode(&c2, pb::NodeInfoRequest(), &info).ok());
  EXPECT_GT(info.space_total(), 0u);
}

// A shard being committed, removed and read at once is seen whole or not at
// all: never as a record without its data, and nothing half is left behind.
TEST(ShardStoreTest, CommitRemoveAndReadOfOneKeyAtOnce) {
  char dir[] = "/tmp/tarnel-store.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto store = ShardStore::Open(dir);
  ASSERT_TRUE(store.has_value());
  const UUID key = UUID::NewRandom();
  const std::string block(100, 'b');
  cache::BlockHasher h;
  const cache::BlockHash sum = h.Sum(block, 0);
  const ShardMeta meta{"coder", 100, 0, 100, 4096};
  int torn = 0;
  for (int round = 0; round < 300 && torn == 0; ++round) {
    auto up = (*store)->Begin(key, meta);
    ASSERT_TRUE(up.has_value());
    ASSERT_FALSE((*up)->Append(block, std::string_view(sum.data(), sum.size())));
    std::atomic<bool> done{false};
    std::jthread reader([&] {
      while (!done) {
        auto got = (*store)->Get(key);
        if (!got && got.error() != ErrShardNotFound) ++torn;
      }
    });
    std::jthread remover([&] { ASSERT_FALSE((*store)->Remove(key)); });
    ASSERT_FALSE((*up)->Commit());
    remover.join();
    done = true;
    reader.join();
    // Whichever came last, the key is whole or gone.
    auto got = (*store)->Get(key);
    if (got) {
      EXPECT_FALSE((*store)->Verify(key));
    } else if (got.error() != ErrShardNotFound) {
      ++torn;
    }
    ASSERT_FALSE((*store)->Remove(key));
  }
  EXPECT_EQ(torn, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(NodeStartTest, AClientCAWithoutTheNodesCertificateIsRefused) {
  auto certs = testing::TestCerts::Make();
  ASSERT_TRUE(certs.has_value());
  char dir[] = "/tmp/tarnel-node-tls.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (bool withKey : {false, true}) {
    Options o;
    o.dir = dir;
    o.clientCAFile = (*certs)->caFile;
    if (withKey) o.keyFile = (*certs)->nodeKey;
    auto n = Node::Start(o);
    EXPECT_FALSE(n.has_value()) << withKey;  // would serve plaintext, unauthenticated
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(NodeProgramTest, ServesUntilTerminated) {
  char dir[] = "/tmp/tarnel-node-bin.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string dataDir = std::string(dir) + "/data";
  std::vector<std::string> args{TARNEL_NODE_BINARY, "--dir", dataDir, "--listen", "127.0.0.1:0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, TARNEL_NODE_BINARY, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // "tarnel-node: serving 127.0.0.1:<port> from <dir>"
  std::string address;
  ASSERT_TRUE(tarnel::testing::eventually([&] {
    std::ifstream in(log);
    std::string word;
    in >> word >> word >> address;
    return !address.empty();
  }));
  auto client = cache::NewClient(Context::Background(), plugins::NewKolviPlugin(1, 1, kolvi::Profile::kBalanced), false,
                                 {address, address});
  ASSERT_TRUE(client.has_value());
  EXPECT_FALSE((*client)->InfoCluster(Context::Background()).Err);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tarnel::node
