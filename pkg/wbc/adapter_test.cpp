/*
 * Runs the adapter against a three-node test cluster, with nodes stopped or made to fail where a
 * test needs it. The fixture's helpers store objects and parts and read them back by the key text
 * the adapter returned, so most tests check content by a round trip rather than by calls made.
 * Others look at the nodes' own key lists to prove that nothing extra was stored or left behind.
 * One table test feeds hand-made node errors to IsHarmlessRemoveError without a cluster.
 */
#include "pkg/wbc/adapter.h"

#include <gtest/gtest.h>

#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_errors.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/service_unavailable.h"
#include "cmd/fs/testing/store_fixture.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/hash/errors.h"
#include "pkg/wbc/harmless.h"
#include "tarnel/pkg/cache/errors.h"
#include "tarnel/pkg/cache/testing/cluster.h"

namespace vorerero::wbc {
namespace {

using cmd::fs::testing::Upload;
using tarnel::cache::testing::Cluster;
using tarnel::cache::testing::StartCluster;

// Deterministic bytes that repeat every 251 positions; seed 1 starts 7, 138, 18. Seeds 1 and 2
// differ by 7 modulo 251 at every position, so parts built from them can't be swapped without the
// comparison noticing.
std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + size_t{seed} * 7) % 251);
  return s;
}

class TarnelAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three nodes, of which two are enough to store or read an object: a test can lose one node
    // and still work, but not two.
    cluster = StartCluster(2, 1);
    ASSERT_TRUE(cluster.client);
    adapter = std::make_unique<TarnelAdapter>(cluster.client);
  }

  // The key text of a new object holding data.
  std::string put(const std::string& data, cmd::ObjectOptions opts = {}) {
    // PutObject requires a rollback list; a test that wants to run the rollback passes its own,
    // which is kept.
    if (!opts.Rollbacks) opts.Rollbacks = std::make_shared<cmd::Rollbacker>();
    Upload up(data);
    auto oi = adapter->PutObject(ctx, "ignored", "ignored", *up, opts);
    EXPECT_TRUE(oi.has_value()) << oi.error().Message();
    return oi ? oi->Name : "";
  }

  // Fails both when the read can't be opened and when the stream breaks later, so a test needs
  // only one check.
  Result<std::string> get(const std::string& key, const cmd::HTTPRangeSpec* rs = nullptr,
                          const cmd::ObjectOptions& opts = {}) {
    VORERERO_TRY(auto r, adapter->GetObjectNInfo(ctx, "", key, rs, {}, cmd::readLock, opts));
    return io::ReadAll(*r);
  }

  // Returns the part's ETag, which is its cluster key, or an empty string after a recorded
  // failure. The upload names are arbitrary, as the adapter ignores them for parts.
  std::string putPart(int64_t number, const std::string& data) {
    cmd::ObjectOptions opts{.Rollbacks = std::make_shared<cmd::Rollbacker>()};
    Upload up(data);
    auto part = adapter->PutObjectPart(ctx, "", "upload", "upload", number, *up, opts);
    EXPECT_TRUE(part.has_value()) << part.error().Message();
    if (!part) return "";
    EXPECT_EQ(part->PartNumber, number);
    EXPECT_EQ(part->Size, static_cast<int64_t>(data.size()));
    return part->ETag;
  }

  Context ctx = Context::Background();
  // Declared before adapter and so destroyed after it.
  Cluster cluster;
  std::unique_ptr<TarnelAdapter> adapter;
};

TEST_F(TarnelAdapterTest, ObjectsRoundTripWholeAndInRanges) {
  const std::string data = pattern(100000);
  const std::string key = put(data);
  ASSERT_TRUE(UUID::Parse(key).has_value()) << key;
  EXPECT_EQ(get(key).value_or("<error>"), data);

  // A suffix range counts from the end of the instance's stored bytes.
  auto instance = std::make_shared<objectregistry::SegmentInstance>();
  // Matches the length of data, so that suffix ranges resolve against the true end.
  instance->Segment = std::make_shared<objectregistry::Segment>(objectregistry::Segment{.Size = 100000});
  // The spec's fields are the suffix flag, the start and the inclusive end. 10-19 is ten bytes, an
  // end of -1 runs to the last byte, and a suffix longer than the object yields all of it.
  struct Case {
    cmd::HTTPRangeSpec rs;
    std::string want;
  } cases[] = {
      {{false, 10, 19}, data.substr(10, 10)},
      {{false, 99990, -1}, data.substr(99990)},
      {{true, -7, -1}, data.substr(100000 - 7)},
      {{true, -200000, -1}, data},
  };
  for (const Case& tc : cases) {
    auto got = get(key, &tc.rs, cmd::ObjectOptions{.ActiveSegment = instance});
    ASSERT_TRUE(got.has_value()) << tc.rs.Start << ": " << got.error().Message();
    EXPECT_EQ(*got, tc.want) << tc.rs.Start;
  }
  const cmd::HTTPRangeSpec suffix{true, -7, -1};
  EXPECT_FALSE(get(key, &suffix).has_value()) << "a suffix range without the stored size";
  // Past the end it is refused, whether the stored size is known or not.
  const cmd::HTTPRangeSpec past{false, 100001, -1};
  EXPECT_FALSE(get(key, &past).has_value());
  EXPECT_FALSE(get(key, &past, cmd::ObjectOptions{.ActiveSegment = instance}).has_value());

  // The first block of an empty object has no bytes, which the read-ahead must accept as success.
  const std::string empty = put("");
  EXPECT_EQ(get(empty).value_or("<error>"), "");
}

TEST_F(TarnelAdapterTest, UnknownAndMalformedKeys) {
  // A well-formed key that no node holds: reading it fails, while deleting such a key below
  // succeeds.
  auto missing = get(UUID::NewRandom().String());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), tarnel::cache::ErrObjectUnavailable)) << missing.error().Message();
  // Fails in UUID::Parse, before the cluster is asked.
  EXPECT_FALSE(get("not-a-key").has_value());

  EXPECT_TRUE(adapter->DeleteObject(ctx, "", UUID::NewRandom().String(), {}).has_value());
  EXPECT_FALSE(adapter->DeleteObject(ctx, "", "not-a-key", {}).has_value());

  // An empty Error is success: deleting a bucket does nothing, whereas creating one is not
  // implemented.
  EXPECT_FALSE(adapter->DeleteBucket(ctx, "any"));
  const Error notImplemented = adapter->MakeBucketWithLocation(ctx, "any", "where");
  EXPECT_TRUE(errors::As<cmd::NotImplemented>(notImplemented));
  EXPECT_EQ(adapter->NewMultipartUpload(ctx, "", "registry-upload", {}).value_or(""), "registry-upload");
}

TEST_F(TarnelAdapterTest, DeletedObjectsAndRolledBackWritesAreGone) {
  const std::string kept = put("kept");
  auto rollbacks = std::make_shared<cmd::Rollbacker>();
  const std::string undone = put("undone", cmd::ObjectOptions{.Rollbacks = rollbacks});
  // Runs the removal that the write registered; an empty Error means it went through.
  EXPECT_FALSE(rollbacks->Rollback());
  EXPECT_FALSE(get(undone).has_value());

  ASSERT_TRUE(adapter->DeleteObject(ctx, "", kept, {}).has_value());
  EXPECT_FALSE(get(kept).has_value());
}

// A write the upload's own stream refuses fails with the stream's error,
// which the S3 layer answers (BadDigest, IncompleteBody, ...).
TEST_F(TarnelAdapterTest, AnUploadRefusedByItsStreamReportsTheStreamsError) {
  const std::string data = pattern(200000);
  // The digest belongs to different bytes, so the stream itself fails on the mismatch. write()
  // must pass on that error and not the cluster failure that it causes.
  Upload wrongMD5(data, -2, encoding::HexEncode(digest::MD5("other bytes")));
  auto refused = adapter->PutObject(ctx, "", "", *wrongMD5, {.Rollbacks = std::make_shared<cmd::Rollbacker>()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::As<hash::BadDigest>(refused.error())) << refused.error().Message();

  // Declares 200001 bytes but delivers 200000.
  Upload shorter(data, static_cast<int64_t>(data.size()) + 1);
  auto cut = adapter->PutObject(ctx, "", "", *shorter, {.Rollbacks = std::make_shared<cmd::Rollbacker>()});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), io::ErrUnexpectedEOF) << cut.error().Message();
}

// The coder needs the size first: an upload of unknown length (-1), or a
// completion naming a part whose stored size is unknown, writes nothing.
TEST_F(TarnelAdapterTest, UnknownSizesAreRefusedBeforeAnythingIsWritten) {
  auto rollbacks = std::make_shared<cmd::Rollbacker>();
  const cmd::ObjectOptions opts{.Rollbacks = rollbacks};
  Upload object("of unknown length", -1);
  auto put = adapter->PutObject(ctx, "", "", *object, opts);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error(), ErrUnknownSize) << put.error().Message();
  Upload part("a part of unknown length", -1);
  auto stored = adapter->PutObjectPart(ctx, "", "upload", "upload", 1, *part, opts);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), ErrUnknownSize) << stored.error().Message();

  const std::string k1 = putPart(1, "known");
  // Size is known, yet the completion is refused, because it goes by UpstreamSize alone.
  auto done = adapter->CompleteMultipartUpload(ctx, "", "upload", "upload",
                                               {{.PartNumber = 1, .ETag = k1, .Size = 5, .UpstreamSize = -1}}, {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), ErrUnknownSize) << done.error().Message();
  EXPECT_EQ(get(k1).value_or("<error>"), "known") << "the part stays for a later completion";

  // One slot per node: a single key in each is the part stored above, so none of the three refused
  // calls left a shard.
  auto keys = cluster.client->List(ctx);
  ASSERT_FALSE(keys.Err) << keys.Err.Message();
  for (const auto& slot : keys.Slots) {
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->size(), 1u) << "only the known part is stored";
  }
}

// A write that fewer than k nodes stored answers what a client retries: the
// cluster full (507) when a node was out of space, else unavailable (503).
TEST_F(TarnelAdapterTest, AWriteWithTooFewNodesAnswersAServerError) {
  struct row {
    const char* name;
    tarnel::node::Faults faults;
    cmd::APIErrorCode want;
  };
  for (const row& r :
       {row{"down", {.down = true}, cmd::ErrServiceUnavailable}, row{"full", {.full = true}, cmd::ErrStorageFull}}) {
    // With two of three nodes failing, one is left, below the two a write needs.
    cluster.node(1).SetFaults(r.faults);
    cluster.node(2).SetFaults(r.faults);
    Upload up(pattern(5000));
    auto refused = adapter->PutObject(ctx, "", "", *up, {.Rollbacks = std::make_shared<cmd::Rollbacker>()});
    ASSERT_FALSE(refused.has_value()) << r.name;
    EXPECT_EQ(cmd::toAPIErrorCode(ctx, refused.error()), r.want) << r.name << ": " << refused.error().Message();
    // Clears the faults, so that the next row starts from a working cluster.
    ASSERT_FALSE(cluster.nodes->Heal()) << r.name;
  }
  EXPECT_EQ(cmd::getAPIError(cmd::ErrStorageFull).HTTPStatusCode, 507);
  EXPECT_EQ(cmd::getAPIError(cmd::ErrServiceUnavailable).HTTPStatusCode, 503);
}

TEST_F(TarnelAdapterTest, DegradedClusterServesReadsAndWrites) {
  const std::string before = put("written whole");
  // The first object must now be read from the two remaining nodes, and the second is written to
  // only two. That write comes back as a success, since put() expects one.
  cluster.node(2).Stop();
  const std::string after = put("written degraded");
  EXPECT_EQ(get(before).value_or("<error>"), "written whole");
  EXPECT_EQ(get(after).value_or("<error>"), "written degraded");
}

// A node that did not confirm a removal may still hold its shard: the
// removal fails until every node has, so that the caller tries again.
TEST_F(TarnelAdapterTest, ARemovalSomeNodeDidNotConfirmFailsUntilEveryNodeHas) {
  // The removal is tried three times: with one node down, with all down, and with all back.
  const std::string key = put("held by every node");
  cluster.node(2).SetFaults({.down = true});
  auto partial = adapter->DeleteObject(ctx, "", key, {});
  ASSERT_FALSE(partial.has_value());
  EXPECT_TRUE(errors::Is(partial.error(), tarnel::cache::ErrPartialRemove)) << partial.error().Message();
  // Asks the node's store directly, which works although the node answers no calls.
  EXPECT_TRUE(cluster.node(2).store().Get(*UUID::Parse(key)).has_value()) << "the node that was down kept its shard";

  // Now no node answers. The error is the one an unknown key gives, but here nobody said that the
  // shard is gone, so the delete must still fail.
  for (size_t i = 0; i < 3; ++i) cluster.node(i).SetFaults({.down = true});
  auto none = adapter->DeleteObject(ctx, "", key, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errors::Is(none.error(), tarnel::cache::ErrObjectUnavailable)) << none.error().Message();
  for (size_t i = 0; i < 3; ++i) cluster.node(i).SetFaults({});

  // Nodes 0 and 1 dropped their shards in the first attempt and now hold nothing; node 2 removes
  // the last one. Both kinds of answer count as confirmation.
  ASSERT_TRUE(adapter->DeleteObject(ctx, "", key, {}).has_value());
  auto keys = cluster.client->List(ctx);
  ASSERT_FALSE(keys.Err) << keys.Err.Message();
  for (const auto& slot : keys.Slots) EXPECT_TRUE(slot && slot->empty());
}

TEST(IsHarmlessRemoveError, OnlyNodesThatRemovedOrHoldNothingCount) {
  using tarnel::cache::Code;
  using tarnel::cache::NodesError;
  using tarnel::cache::RpcError;
  using tarnel::cache::WithDetails;
  // A not-found answer confirms that the node holds nothing; an unavailable node confirms nothing.
  const Error notFound = RpcError{Code::kNotFound, "no shard of this object"};
  const Error unavailable = RpcError{Code::kUnavailable, "connection refused"};
  // An empty entry in NodesError is a node that removed its shard. The outer error doesn't decide:
  // ErrObjectUnavailable is harmless when all nodes answered not found, but not when one was
  // unreachable or when no details are attached.
  struct Case {
    const char* name;
    Error err;
    bool harmless;
  } cases[] = {
      {"removed everywhere", Error(), true},
      {"the others hold nothing", WithDetails(tarnel::cache::ErrPartialRemove, NodesError{{{}, notFound, {}}}), true},
      {"none holds anything", WithDetails(tarnel::cache::ErrObjectUnavailable, NodesError{{notFound, notFound}}), true},
      {"a node is down", WithDetails(tarnel::cache::ErrPartialRemove, NodesError{{{}, notFound, unavailable}}), false},
      {"every node is down", WithDetails(tarnel::cache::ErrObjectUnavailable, NodesError{{unavailable}}), false},
      {"no node answers at all", tarnel::cache::ErrObjectUnavailable, false},
      {"another failure", errors::New("disk on fire"), false},
  };
  for (const Case& tc : cases) EXPECT_EQ(IsHarmlessRemoveError(tc.err), tc.harmless) << tc.name;
}

TEST_F(TarnelAdapterTest, CompletionAssemblesPartsInNumberOrderAndRemovesThem) {
  // Both leading parts have exactly the minimum size, the smallest that is accepted before the
  // last part.
  const std::string p1 = pattern(kMinPartSize, 1), p2 = pattern(kMinPartSize, 2), p3 = "short last part";
  const std::string k1 = putPart(1, p1), k2 = putPart(2, p2), k3 = putPart(3, p3);
  auto part = [](int64_t n, const std::string& key, const std::string& data) {
    // Size is left at 0 to show that the total comes from UpstreamSize.
    return cmd::CompletePart{
        .PartNumber = n, .ETag = key, .Size = 0, .UpstreamSize = static_cast<int64_t>(data.size())};
  };
  // Listed as 2, 1, 3, so the content is right only if the parts are sorted by number. Without an
  // AfterCommit list the parts are removed before the call returns.
  auto oi = adapter->CompleteMultipartUpload(ctx, "", "upload", "upload",
                                             {part(2, k2, p2), part(1, k1, p1), part(3, k3, p3)}, {});
  ASSERT_TRUE(oi.has_value()) << oi.error().Message();
  const std::string whole = p1 + p2 + p3;
  EXPECT_EQ(oi->Size, static_cast<int64_t>(whole.size()));
  EXPECT_EQ(oi->ETag, encoding::HexEncode(digest::MD5(whole)));
  EXPECT_EQ(get(oi->Name).value_or("<error>"), whole);
  for (const std::string& k : {k1, k2, k3}) EXPECT_FALSE(get(k).has_value()) << "part " << k << " left behind";

  // No parts make an empty object: the assembled stream ends at once, and the announced size is 0.
  auto none = adapter->CompleteMultipartUpload(ctx, "", "upload", "upload", {}, {});
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(none->ETag, encoding::HexEncode(digest::MD5("")));
  EXPECT_EQ(get(none->Name).value_or("<error>"), "");
}

// With the caller's lists, the parts go only when the caller has recorded
// the object, and the assembled object can be undone.
TEST_F(TarnelAdapterTest, CompletionLeavesThePartsToTheCallersCommit) {
  const std::string k1 = putPart(1, "only part");
  const cmd::ObjectOptions opts{.Rollbacks = std::make_shared<cmd::Rollbacker>(),
                                .AfterCommit = std::make_shared<cmd::Rollbacker>()};
  const std::vector<cmd::CompletePart> parts{{.PartNumber = 1, .ETag = k1, .Size = 9, .UpstreamSize = 9}};
  auto undone = adapter->CompleteMultipartUpload(ctx, "", "upload", "upload", parts, opts);
  ASSERT_TRUE(undone.has_value()) << undone.error().Message();
  EXPECT_EQ(get(k1).value_or("<error>"), "only part") << "removed before the caller's commit";
  // Undoes the assembled object only. The part must survive, as the next completion reads it
  // again.
  EXPECT_FALSE(opts.Rollbacks->Rollback());
  EXPECT_FALSE(get(undone->Name).has_value()) << "the assembled object was not undone";

  auto done = adapter->CompleteMultipartUpload(ctx, "", "upload", "upload", parts, opts);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  // The list now holds the part's removal twice, once from each completion. The second run finds
  // the key gone and only logs it, so no failure is reported.
  EXPECT_FALSE(opts.AfterCommit->Rollback());
  EXPECT_FALSE(get(k1).has_value()) << "the part stayed after the commit";
  EXPECT_EQ(get(done->Name).value_or("<error>"), "only part");
}

TEST_F(TarnelAdapterTest, CompletionRefusesASmallMiddlePartAndKeepsTheParts) {
  // The middle part has 4999999 bytes, one too few; the one-byte last part is exempt.
  const std::string p1 = pattern(kMinPartSize, 1), p2 = pattern(kMinPartSize - 1, 2), p3 = "x";
  const std::string k1 = putPart(1, p1), k2 = putPart(2, p2), k3 = putPart(3, p3);
  std::vector<cmd::CompletePart> parts = {
      {.PartNumber = 1, .ETag = k1, .Size = 0, .UpstreamSize = static_cast<int64_t>(p1.size())},
      {.PartNumber = 2, .ETag = k2, .Size = 0, .UpstreamSize = static_cast<int64_t>(p2.size())},
      {.PartNumber = 3, .ETag = k3, .Size = 0, .UpstreamSize = 1},
  };
  auto oi = adapter->CompleteMultipartUpload(ctx, "", "upload", "upload", parts, {});
  ASSERT_FALSE(oi.has_value());
  // Kept in a local variable, as small points into it.
  const Error err = oi.error();
  const auto* small = errors::As<cmd::PartTooSmall>(err);
  ASSERT_NE(small, nullptr) << err.Message();
  EXPECT_EQ(small->PartNumber, 2);
  EXPECT_EQ(small->PartSize, kMinPartSize - 1);
  EXPECT_EQ(small->PartETag, k2);
  // The refused completion left the part readable under its own key.
  EXPECT_EQ(get(k2).value_or("<error>"), p2);

  EXPECT_FALSE(adapter->AbortMultipartUpload(ctx, "", "upload", "upload", parts));
  EXPECT_FALSE(get(k1).has_value());
  // Keys already gone: logged, and the abort still succeeds.
  EXPECT_FALSE(adapter->AbortMultipartUpload(ctx, "", "upload", "upload", parts));
  // An abort that fails gives an Error unlike the empty one, so the comparison must be false: an
  // ETag that is no key is reported, not just logged.
  EXPECT_FALSE(adapter->AbortMultipartUpload(ctx, "", "upload", "upload", {{.PartNumber = 1, .ETag = "bad"}}) ==
               Error());
}

}  // namespace
}  // namespace vorerero::wbc
