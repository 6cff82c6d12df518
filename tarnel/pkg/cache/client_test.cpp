/*
 * Tests how a client is made, how it counts the nodes that answer, and how it treats nodes that
 * break the protocol. Tests of construction alone use addresses where nothing needs to listen,
 * since a refusal comes before any dial and a dial does not wait; the others start nodes of their
 * own. Conditions are matched with errors::Is, whatever details they carry, and NodesError then
 * shows which node failed.
 */
#include "tarnel/pkg/cache/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "pkg/base/uuid.h"
#include "tarnel/node/testing/local_cluster.h"
#include "tarnel/pkg/cache/cache_node.h"
#include "tarnel/pkg/cache/fan_out.h"
#include "tarnel/pkg/cache/pb/cache.grpc.pb.h"
#include "tarnel/pkg/cache/testing/cluster.h"
#include "tarnel/pkg/plugins/kolvi_plugin.h"

namespace tarnel::cache {
namespace {

using kolvi::Profile;
using testing::Source;
using testing::StartCluster;
using vorerero::Context;
namespace errors = vorerero::errors;

TEST(NewClientTest, RefusesAWrongNumberOfRemotesBeforeDialling) {
  auto plugin = plugins::NewKolviPlugin(2, 1, Profile::kBalanced);
  auto c = NewClient(Context::Background(), plugin, false, {"127.0.0.1:1", "127.0.0.1:2"});
  ASSERT_FALSE(c.has_value());
  // The text gives the number received, not the three that a 2+1 plugin needs.
  EXPECT_EQ(c.error().Message(), "cache: invalid number of remotes: 2");
  // The TLS files are not even read.
  auto t =
      NewClientWithTLS(Context::Background(), plugin, false, {"a"}, "/nonexistent", "/nonexistent", "/nonexistent");
  ASSERT_FALSE(t.has_value());
  // Getting the count message and not a file error is what proves the order of the checks.
  EXPECT_EQ(t.error().Message(), "cache: invalid number of remotes: 1");
}

TEST(NewClientTest, APlaintextClientHasNoFingerprint) {
  // Nodes that are not there: dialling does not wait for them.
  auto c = NewClient(Context::Background(), plugins::NewKolviPlugin(1, 1, Profile::kBalanced), false,
                     {"127.0.0.1:1", "127.0.0.1:2"});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->InfoClient(Context::Background()).String(), "fingerprint: ");
  // The unreachable nodes show up only here: no answer at all is below k = 1.
  auto info = (*c)->InfoCluster(Context::Background());
  EXPECT_TRUE(errors::Is(info.Err, ErrObjectUnavailable));
  // Closing connections that never came up is no error.
  EXPECT_FALSE((*c)->Close());
}

// An empty want stands for no error. The stopped nodes are counted from index 0.
struct CountCase {
  const char* name;
  int64_t k, m, stopped;
  vorerero::Error want;
};

class InfoClusterTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(InfoClusterTest, CountsTheNodesThatAnswered) {
  const CountCase& c = GetParam();
  auto cluster = StartCluster(c.k, c.m);
  // Stopping the lowest indices lets the checks below tell a failed node from a live one by i <
  // stopped alone.
  for (int64_t i = 0; i < c.stopped; ++i) cluster.node(i).Stop();
  Answers<NodeInfo> info = cluster.client->InfoCluster(Context::Background());
  if (c.want) {
    EXPECT_TRUE(errors::Is(info.Err, c.want)) << info.Err.Message();
    const NodesError* nodes = errors::As<NodesError>(info.Err);
    ASSERT_NE(nodes, nullptr);
    // Each stopped node must have an error in its own place and each live one none: in AboveK
    // entry 0 is set and entries 1 to 3 are empty.
    for (int64_t i = 0; i < c.k + c.m; ++i) EXPECT_EQ(static_cast<bool>(nodes->Errors[i]), i < c.stopped) << i;
  } else {
    EXPECT_FALSE(info.Err) << info.Err.Message();
  }
  for (int64_t i = 0; i < c.k + c.m; ++i) {
    // Slots mirror the errors: a node has either a value here or an entry in NodesError.
    ASSERT_EQ(info.Slots[i].has_value(), i >= c.stopped) << i;
    if (info.Slots[i]) {
      EXPECT_GT(info.Slots[i]->SpaceTotal, 0u);
    }
  }
}

// The degraded case needs m = 2: with m = 1, losing one node already leaves exactly k. The case
// names become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rule, InfoClusterTest,
                         ::testing::Values(CountCase{"All", 2, 1, 0, {}},
                                           CountCase{"ExactlyK", 2, 1, 1, ErrObjectNoRedundancy},
                                           CountCase{"BelowK", 2, 1, 2, ErrObjectUnavailable},
                                           CountCase{"AboveK", 2, 2, 1, ErrObjectDegraded}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TlsClientTest, MutualTlsWithTheNodesAuthority) {
  auto certs = node::testing::TestCerts::Make();
  ASSERT_TRUE(certs.has_value()) << certs.error().Message();
  const auto& t = **certs;
  node::Options o;
  o.certFile = t.nodeCert;
  o.keyFile = t.nodeKey;
  // The same authority file serves both sides: the nodes check client certificates against it, and
  // the client below uses it as its root.
  o.clientCAFile = t.caFile;
  auto nodes = node::testing::LocalCluster::Start(3, o);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().Message();
  auto plugin = plugins::NewKolviPlugin(2, 1, Profile::kBalanced);

  auto client = NewClientWithTLS(Context::Background(), plugin, false, (*nodes)->Addresses(), t.clientCert, t.clientKey,
                                 t.caFile);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  // These are the raw bytes; the printed form of 32 bytes would be 95 characters long.
  EXPECT_EQ((*client)->InfoClient(Context::Background()).Fingerprint.size(), 32u);
  Answers<NodeInfo> info = (*client)->InfoCluster(Context::Background());
  ASSERT_FALSE(info.Err) << info.Err.Message();
  EXPECT_EQ(info.Slots[0]->Fingerprint.size(), 32u);  // the node's certificate
  // The size passed must match the text, which is 8 bytes long.
  KeyResult w = (*client)->Write(Context::Background(), Source("over tls"), 8);
  ASSERT_FALSE(w.Err) << w.Err.Message();
  auto r = (*client)->Read(Context::Background(), w.Key, {0, -1});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*vorerero::io::ReadAll(*r->Reader), "over tls");

  // Trusting another authority, or a file that holds no certificate (a key
  // file here), verifies no node.
  for (const std::string& ca : {t.otherCaFile, t.clientKey}) {
    auto other =
        NewClientWithTLS(Context::Background(), plugin, false, (*nodes)->Addresses(), t.clientCert, t.clientKey, ca);
    // Making the client succeeds even with a wrong authority; the failure comes from the calls,
    // where no node can be verified. A CA file that does not exist fails earlier, as the next test
    // shows.
    ASSERT_TRUE(other.has_value()) << other.error().Message();
    EXPECT_TRUE(errors::Is((*other)->InfoCluster(Context::Background()).Err, ErrObjectUnavailable)) << ca;
  }
  // A plaintext client is refused by TLS nodes.
  auto plain = NewClient(Context::Background(), plugin, false, (*nodes)->Addresses());
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(errors::Is((*plain)->InfoCluster(Context::Background()).Err, ErrObjectUnavailable));
}

TEST(TlsClientTest, FileProblemsArePassedOn) {
  auto certs = node::testing::TestCerts::Make();
  ASSERT_TRUE(certs.has_value());
  const auto& t = **certs;
  auto plugin = plugins::NewKolviPlugin(1, 1, Profile::kBalanced);
  const std::vector<std::string> remotes{"127.0.0.1:1", "127.0.0.1:2"};
  struct files {
    std::string cert, key, ca;
  };
  // Each set has one thing wrong: no certificate file, a certificate where the key belongs, a key
  // of another certificate, no CA file. No node is needed, as the files are loaded before any
  // dial.
  for (const files& f : {files{"/nonexistent.pem", t.clientKey, t.caFile}, files{t.clientCert, t.caFile, t.caFile},
                         files{t.clientCert, t.nodeKey, t.caFile}, files{t.clientCert, t.clientKey, "/nonexistent"}}) {
    auto c = NewClientWithTLS(Context::Background(), plugin, false, remotes, f.cert, f.key, f.ca);
    EXPECT_FALSE(c.has_value()) << f.cert << " " << f.key << " " << f.ca;
  }
}

TEST(HostileNodeTest, AShardBlockOutsideLimitsIsRefused) {
  // Zero, a negative size and 5 MiB (5 << 20). Only node 1 reports the bad size, so two of three
  // shards are stored, which is exactly k = 2 and gives no-redundancy.
  for (int32_t block : {0, -1, (5 << 20)}) {
    auto cluster = StartCluster(2, 1);
    node::Faults f;
    f.shardBlock = block;
    cluster.node(1).SetFaults(f);
    KeyResult w = cluster.client->Write(Context::Background(), Source(std::string(5000, 'x')), 5000);
    EXPECT_TRUE(errors::Is(w.Err, ErrObjectNoRedundancy)) << block << ": " << w.Err.Message();
    const NodesError* nodes = errors::As<NodesError>(w.Err);
    ASSERT_NE(nodes, nullptr);
    // The reason must stand in the entry of node 1, not merely somewhere in the joined text.
    EXPECT_NE(nodes->Errors[1].Message().find("invalid shard block"), std::string::npos) << nodes->Errors[1].Message();
  }
}

// A node of the build before the one-stream write: it takes data only for a
// shard announced by Write, and refuses anything else as that build did.
class olderNode final : public pb::Cache::Service {
 public:
  // Reads a single message and answers with a status, so the stream ends early however much data
  // the client still has to send.
  grpc::Status WriteData(grpc::ServerContext*, grpc::ServerReader<pb::WriteDataRequest>* in,
                         pb::WriteDataResponse*) override {
    pb::WriteDataRequest head;
    if (!in->Read(&head) || !head.has_head()) {
      return {grpc::StatusCode::FAILED_PRECONDITION, "stream must start with a head"};
    }
    // A key that does not parse is printed as empty text, so the failed result is never
    // dereferenced.
    auto key = vorerero::UUID::FromBytes(head.head().object_key());
    return {grpc::StatusCode::FAILED_PRECONDITION,
            "objectKey: " + (key ? key->String() : std::string()) + ", error: no write announced"};
  }
};

TEST(WriteProtocolTest, ANodeOfAnOlderBuildIsRefusedClearly) {
  olderNode service;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free one. The number is filled in by BuildAndStart and stays 0
  // if binding fails, hence the check after it.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(port, 0);
  auto node = detail::dialNode("127.0.0.1:" + std::to_string(port), nullptr);
  ASSERT_TRUE(node.has_value());
  // The blocking write, and the one a shard at hand takes.
  for (bool started : {false, true}) {
    // Reader and key are made anew for each pass: the first pass may have consumed the reader, and
    // a fresh key ties the expected text to its own call.
    vorerero::io::StringReader shard(std::string(100, 's'));
    const vorerero::UUID key = vorerero::UUID::NewRandom();
    const ShardInfo info{"coder", 100, 0, 100, 0};
    vorerero::Error e;
    if (started) {
      // With one node this turns the callback form into a blocking call, and [0] is its only
      // outcome.
      e = detail::startOnEveryNode(1, [&](size_t, detail::DoneFunc done) {
        return (*node)->startWrite(Context::Background(), key, info, shard, std::move(done));
      })[0];
    } else {
      e = (*node)->write(Context::Background(), key, info, shard);
    }
    const RpcError* rpc = errors::As<RpcError>(e);
    ASSERT_NE(rpc, nullptr) << started << ": " << e.Message();
    EXPECT_EQ(rpc->code, Code::kFailedPrecondition) << started;
    // The client keeps the node's code and the objectKey prefix but puts its own explanation in
    // place of "no write announced".
    EXPECT_EQ(rpc->message, "objectKey: " + key.String() +
                                ", error: cache: the node does not speak write protocol 2: it is of an older build")
        << started;
  }
  server->Shutdown();
}

}  // namespace
}  // namespace tarnel::cache
