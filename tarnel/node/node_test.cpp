#include "tarnel/node/node.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "tarnel/node/testing/local_cluster.h"
#include "tarnel/node/testing/node_process.h"
#include "tarnel/pkg/cache/block_reader.h"
#include "tarnel/pkg/cache/cache_node.h"
#include "tarnel/pkg/cache/client.h"
#include "tarnel/pkg/cache/pb/cache.grpc.pb.h"
#include "tarnel/pkg/cache/testing/cluster.h"
#include "tarnel/pkg/tarnel/coder.h"
#include "tarnel/pkg/tarnel/testing/read_shards.h"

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

  // One stream whose head carries the announce, with one body of `size`
  // bytes (a block of `block`, so the last one); the status and the answer.
  std::pair<grpc::Status, pb::WriteDataResponse> writeOneStream(const UUID& key, int32_t protocol, int32_t block,
                                                                int64_t size) {
    grpc::ClientContext c;
    pb::WriteDataResponse resp;
    auto w = stub_->WriteData(&c, &resp);
    pb::WriteDataRequest head;
    pb::WriteDataHeadRequest* h = head.mutable_head();
    h->set_object_key(bytes(key));
    h->set_protocol(protocol);
    h->set_object_coder("coder");
    h->set_object_size(size);
    h->set_shard_size(size);
    h->set_shard_block(block);
    w->Write(head);
    const std::string data(static_cast<size_t>(std::max<int64_t>(size, 0)), 'q');
    pb::WriteDataRequest msg;
    msg.mutable_body()->set_object_data(data);
    cache::BlockHasher hasher;
    const cache::BlockHash sum = hasher.Sum(data, 0);
    msg.mutable_body()->set_object_hash(sum.data(), sum.size());
    w->Write(msg);
    w->WritesDone();
    grpc::Status st = w->Finish();
    return {st, resp};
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

// The head of the stream announces the shard; the node answers with what it
// committed, and refuses a head it cannot take rather than guess.
TEST_F(NodeTest, AOneStreamWriteIsAcknowledgedOrRefused) {
  struct row {
    const char* name;
    int32_t protocol;
    int32_t block;
    int64_t size;
    StatusCode want;
    const char* says;  // part of the refusal
  };
  const std::vector<row> rows{
      {"Acknowledged", cache::kWriteProtocol, 12288, 10000, StatusCode::OK, ""},
      {"LaterProtocol", cache::kWriteProtocol + 1, 12288, 10000, StatusCode::FAILED_PRECONDITION,
       "write protocol 3 not supported: this node speaks 2"},
      {"BlockBelowAPage", cache::kWriteProtocol, 100, 10, StatusCode::INVALID_ARGUMENT, "shard block 100 outside"},
      {"BlockAboveTheLimit", cache::kWriteProtocol, (1 << 20) + 4096, 10, StatusCode::INVALID_ARGUMENT,
       "shard block 1052672 outside 4096..1048576"},
      {"NegativeSize", cache::kWriteProtocol, 4096, -1, StatusCode::INVALID_ARGUMENT, "negative size"},
  };
  for (const row& r : rows) {
    const UUID key = UUID::NewRandom();
    auto [st, resp] = writeOneStream(key, r.protocol, r.block, r.size);
    EXPECT_EQ(st.error_code(), r.want) << r.name << ": " << st.error_message();
    EXPECT_NE(st.error_message().find(r.says), std::string::npos) << r.name << ": " << st.error_message();
    auto stored = cluster_->node(0).store().Get(key);
    ASSERT_EQ(stored.has_value(), r.want == StatusCode::OK) << r.name;
    if (!stored) continue;
    EXPECT_EQ(resp.protocol(), cache::kWriteProtocol) << r.name;
    EXPECT_EQ(resp.shard_size(), r.size) << r.name;
    EXPECT_EQ(resp.shard_block(), r.block) << r.name;
    EXPECT_EQ((*stored)->meta().shardBlock, r.block) << r.name;
    EXPECT_EQ((*stored)->meta().coder, "coder") << r.name;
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

// Streams that stall, more of them than the node keeps threads polling,
// starve no other call, and stopping the node cancels them instead of
// waiting for their data.
TEST_F(NodeTest, StalledStreamsStarveNoCallNorTheStop) {
  constexpr int kStalled = 160;  // past the 128 threads that stay polling
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<pb::WriteDataResponse> answers(kStalled);
  std::vector<std::unique_ptr<grpc::ClientWriter<pb::WriteDataRequest>>> streams;
  for (int i = 0; i < kStalled; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    streams.push_back(stub_->WriteData(contexts.back().get(), &answers[size_t(i)]));
    pb::WriteDataRequest head;
    pb::WriteDataHeadRequest* h = head.mutable_head();
    h->set_object_key(bytes(UUID::NewRandom()));
    h->set_protocol(cache::kWriteProtocol);
    h->set_object_coder("coder");
    h->set_object_size(10000);
    h->set_shard_size(10000);
    h->set_shard_block(12288);
    ASSERT_TRUE(streams.back()->Write(head));  // and no data after it
  }
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pb::NodeInfoResponse info;
  const grpc::Status st = stub_->InfoNode(&c, pb::NodeInfoRequest(), &info);
  EXPECT_TRUE(st.ok()) << st.error_message();
  auto stopped = std::async(std::launch::async, [&] { cluster_->node(0).Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  for (auto& w : streams) EXPECT_FALSE(w->Finish().ok());
}

// A directory of a test's own under /tmp, removed with what it holds.
class scratchDir {
 public:
  scratchDir() {
    char tmpl[] = "/tmp/tarnel-store.XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~scratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A shard being committed, removed and read at once is seen whole or not at
// all: never as a record without its data, and nothing half is left behind.
TEST(ShardStoreTest, CommitRemoveAndReadOfOneKeyAtOnce) {
  const scratchDir scratch;
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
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
}

// Commits every upload, each on its own thread and all at once.
std::vector<vorerero::Error> commitAllAtOnce(const std::vector<std::unique_ptr<ShardUpload>>& uploads) {
  std::latch start(static_cast<std::ptrdiff_t>(uploads.size()));
  std::vector<vorerero::Error> errs(uploads.size());
  std::vector<std::jthread> committers;
  for (size_t i = 0; i < uploads.size(); ++i) {
    committers.emplace_back([&, i] {
      start.arrive_and_wait();
      errs[i] = uploads[i]->Commit();
    });
  }
  committers.clear();  // joins
  return errs;
}

// Commits that arrive together are synced together: a batch's files, then
// its renames and one sync of the directory. Every shard of the batch is
// whole afterwards, and the batches are fewer than the commits.
TEST(ShardStoreTest, CommitsArrivingTogetherShareTheirSyncs) {
  char dir[] = "/tmp/tarnel-store.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto store = ShardStore::Open(dir);
  ASSERT_TRUE(store.has_value());
  constexpr int kCommits = 64;
  std::vector<UUID> keys(kCommits);
  std::vector<std::unique_ptr<ShardUpload>> uploads;
  cache::BlockHasher h;
  for (int i = 0; i < kCommits; ++i) {
    keys[i] = UUID::NewRandom();
    const std::string block(100 + i, static_cast<char>('a' + i % 26));
    const cache::BlockHash sum = h.Sum(block, 0);
    auto up = (*store)->Begin(keys[i], {"coder", 100 + i, 0, 100 + i, 4096});
    ASSERT_TRUE(up.has_value());
    ASSERT_FALSE((*up)->Append(block, std::string_view(sum.data(), sum.size())));
    uploads.push_back(*std::move(up));
  }
  const std::vector<vorerero::Error> errs = commitAllAtOnce(uploads);
  for (int i = 0; i < kCommits; ++i) {
    EXPECT_FALSE(errs[i]) << i << ": " << errs[i].Message();
    EXPECT_FALSE((*store)->Verify(keys[i])) << i;
  }
  EXPECT_GE((*store)->SyncedBatches(), 1);
  EXPECT_LT((*store)->SyncedBatches(), kCommits);
  uploads.clear();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") left.push_back(e.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << left.size() << " temporary files left";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A commit whose rename fails fails alone: the others of its batch answer
// success and are whole, and it is not reported as stored.
TEST(ShardStoreTest, ACommitThatCannotBePublishedFailsAloneInItsBatch) {
  char dir[] = "/tmp/tarnel-store.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto store = ShardStore::Open(dir);
  ASSERT_TRUE(store.has_value());
  constexpr int kCommits = 16, kBad = 5;
  std::vector<UUID> keys(kCommits);
  std::vector<std::unique_ptr<ShardUpload>> uploads;
  cache::BlockHasher h;
  for (int i = 0; i < kCommits; ++i) {
    keys[i] = UUID::NewRandom();
    const std::string block(64, static_cast<char>('a' + i));
    const cache::BlockHash sum = h.Sum(block, 0);
    auto up = (*store)->Begin(keys[i], {"coder", 64, 0, 64, 4096});
    ASSERT_TRUE(up.has_value());
    ASSERT_FALSE((*up)->Append(block, std::string_view(sum.data(), sum.size())));
    uploads.push_back(*std::move(up));
  }
  // A directory that is not empty where the bad shard's data goes.
  const std::string blocked = (*store)->path(keys[kBad], "data");
  std::filesystem::create_directory(blocked);
  std::ofstream(blocked + "/x") << "x";
  const std::vector<vorerero::Error> errs = commitAllAtOnce(uploads);
  for (int i = 0; i < kCommits; ++i) {
    if (i == kBad) {
      EXPECT_TRUE(errs[i]);
      EXPECT_FALSE(std::filesystem::exists((*store)->path(keys[i], "meta")));
    } else {
      EXPECT_FALSE(errs[i]) << i << ": " << errs[i].Message();
      EXPECT_FALSE((*store)->Verify(keys[i])) << i;
    }
  }
  uploads.clear();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A node killed in the middle of a write or a removal leaves files no shard
// owns; the next start of the store removes them and keeps every committed
// shard. So it does for a store of the layout without subdirectories, whose
// shards it moves into theirs, also when a move was cut short.
TEST(ShardStoreTest, OpeningRemovesWhatCutWritesAndRemovalsLeft) {
  const scratchDir scratch;
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  const UUID kept = UUID::NewRandom(), flat = UUID::NewRandom(), halfMoved = UUID::NewRandom();
  std::string subOfHalfMoved;
  {
    auto store = ShardStore::Open(dir);
    ASSERT_TRUE(store.has_value());
    for (const UUID& key : {kept, flat, halfMoved}) {
      const std::string block(10, 'k');
      cache::BlockHasher h;
      const cache::BlockHash sum = h.Sum(block, 0);
      auto up = (*store)->Begin(key, {"coder", 10, 0, 10, 4096});
      ASSERT_TRUE(up.has_value());
      ASSERT_FALSE((*up)->Append(block, std::string_view(sum.data(), sum.size())));
      ASSERT_FALSE((*up)->Commit());
    }
    // As the older layout keeps them: in the top directory; one of them with
    // its data already moved back into its subdirectory.
    for (const char* kind : {"data", "sums", "meta"}) {
      std::filesystem::rename((*store)->path(flat, kind), fmt::format("{}/{}.{}", dir, flat.String(), kind));
      if (std::string_view(kind) != "data") {
        std::filesystem::rename((*store)->path(halfMoved, kind),
                                fmt::format("{}/{}.{}", dir, halfMoved.String(), kind));
      }
    }
    subOfHalfMoved = std::filesystem::path((*store)->path(halfMoved, "data")).parent_path().string();
  }
  // Commits cut before their renames, after their first renames, and a
  // removal after its first: temporary files, and data and hashsums whose
  // record is not there (yet, or any more), in either layout.
  std::vector<std::string> leftovers;
  for (const std::string& where : {dir, subOfHalfMoved}) {
    const UUID cut = UUID::NewRandom(), renamed = UUID::NewRandom(), removed = UUID::NewRandom();
    for (const char* kind : {"data", "sums", "meta"}) {
      leftovers.push_back(fmt::format("{}/{}.{}.0123456789abcdef.tmp", where, cut.String(), kind));
    }
    for (const char* kind : {"data", "sums"})
      leftovers.push_back(fmt::format("{}/{}.{}", where, renamed.String(), kind));
    leftovers.push_back(fmt::format("{}/{}.data", where, removed.String()));
  }
  for (const std::string& p : leftovers) std::ofstream(p) << "half";
  // A file that is not a shard's is not the store's to remove.
  std::ofstream(fmt::format("{}/notes.data", dir)) << "an operator's";
  auto store = ShardStore::Open(dir);
  ASSERT_TRUE(store.has_value());
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> want{"notes.data"};
  for (const UUID& key : {kept, flat, halfMoved}) {
    for (const char* kind : {"data", "sums", "meta"}) {
      want.push_back(std::filesystem::relative((*store)->path(key, kind), dir).string());
    }
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
  for (const UUID& key : {kept, flat, halfMoved}) EXPECT_FALSE((*store)->Verify(key)) << key.String();
  auto listed = (*store)->List();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 3U);
}

// A node that starts while the one before it still drains (its commits in
// flight) must not take the files those commits have published so far for
// leftovers: the data of a commit between its renames is a shard a moment
// later. The second store of a directory is refused and removes nothing.
TEST(ShardStoreTest, ADirectoryInUseIsNotOpenedAgain) {
  const scratchDir scratch;
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  auto serving = ShardStore::Open(dir);
  ASSERT_TRUE(serving.has_value());
  const UUID committing = UUID::NewRandom();
  for (const char* kind : {"data", "sums"}) {
    std::ofstream(fmt::format("{}/{}.{}", dir, committing.String(), kind)) << "published";
  }
  std::ofstream(fmt::format("{}/{}.meta.0123456789abcdef.tmp", dir, committing.String())) << "about to be";
  EXPECT_FALSE(ShardStore::Open(dir).has_value()) << "a second store opened a directory in use";
  for (const char* kind : {"data", "sums", "meta.0123456789abcdef.tmp"}) {
    EXPECT_TRUE(std::filesystem::exists(fmt::format("{}/{}.{}", dir, committing.String(), kind))) << kind;
  }
  // Once the first is gone the directory is the next store's.
  serving->reset();
  EXPECT_TRUE(ShardStore::Open(dir).has_value());
}

// A small volume of its own that a write can fill: a tmpfs, which needs the
// right to mount; without it the test is skipped.
class smallVolume {
 public:
  explicit smallVolume(const char* size) {
    char tmpl[] = "/tmp/tarnel-full.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, fmt::format("size={}", size).c_str()) == 0;
  }
  ~smallVolume() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  bool mounted() const { return mounted_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A full volume is the node's answer RESOURCE_EXHAUSTED, not an internal
// error, and a write that no node could store is a full cluster's failure.
// What the failed writes began is gone, so space comes back.
TEST(FullVolumeTest, AFullNodeAnswersResourceExhausted) {
  smallVolume vol("256k");
  if (!vol.mounted()) GTEST_SKIP() << "no right to mount a tmpfs";
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::string> remotes;
  for (int i = 0; i < 2; ++i) {
    auto n = Node::Start({.dir = fmt::format("{}/node{}", vol.dir(), i)});
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    remotes.push_back((*n)->Address());
    nodes.push_back(*std::move(n));
  }
  auto client =
      cache::NewClient(Context::Background(), plugins::NewKolviPlugin(1, 1, kolvi::Profile::kBalanced), false, remotes);
  ASSERT_TRUE(client.has_value());
  const std::string big = tarnel::testing::pattern(1 << 20);  // each node's shard is the whole object
  cache::KeyResult w = (*client)->Write(Context::Background(), cache::testing::Source(big), 1 << 20);
  EXPECT_TRUE(vorerero::errors::Is(w.Err, cache::ErrNodesFull)) << w.Err.Message();
  EXPECT_TRUE(w.Key.IsNil());
  const auto* errs = vorerero::errors::As<cache::NodesError>(w.Err);
  ASSERT_NE(errs, nullptr) << w.Err.Message();
  for (const vorerero::Error& e : errs->Errors) {
    const auto* rpc = vorerero::errors::As<cache::RpcError>(e);
    ASSERT_NE(rpc, nullptr) << e.Message();
    EXPECT_EQ(rpc->code, cache::Code::kResourceExhausted) << rpc->message;
  }
  const std::string small = tarnel::testing::pattern(10000);
  cache::KeyResult again = (*client)->Write(Context::Background(), cache::testing::Source(small), 10000);
  EXPECT_FALSE(again.Err) << again.Err.Message();
  nodes.clear();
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
  auto node = testing::NodeProcess::Start(TARNEL_NODE_BINARY);
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  const std::string address = (*node)->Address();
  auto client = cache::NewClient(Context::Background(), plugins::NewKolviPlugin(1, 1, kolvi::Profile::kBalanced), false,
                                 {address, address});
  ASSERT_TRUE(client.has_value());
  EXPECT_FALSE((*client)->InfoCluster(Context::Background()).Err);
  auto status = (*node)->Terminate();
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace tarnel::node
