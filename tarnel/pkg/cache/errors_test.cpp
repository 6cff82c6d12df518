/*
 * Pins down the exact texts of errors and info records, and the matching of errors through copies
 * and wrapping. The expected strings are written out in full, so any change of wording, order or
 * rounding fails here.
 */
#include "tarnel/pkg/cache/errors.h"

#include <gtest/gtest.h>

#include "tarnel/pkg/cache/info.h"

namespace tarnel::cache {
namespace {

namespace errors = vorerero::errors;

TEST(CacheErrorTest, TextsAndDetails) {
  const vorerero::Error nodeFailure = errors::New("connection refused");
  // The empty entries are nodes that succeeded; they keep their place, so the failure is still
  // shown as node 1.
  const vorerero::Error degraded = WithDetails(ErrObjectDegraded, NodesError{{{}, nodeFailure, {}}});
  EXPECT_EQ(degraded.Message(),
            "cache: object degraded / nodes: node 0: \"<nil>\", node 1: \"connection refused\", node 2: \"<nil>\"");
  EXPECT_EQ(ErrObjectUnavailable.Message(), "cache: object unavailable");
  // Quotes inside a node's text are escaped.
  EXPECT_EQ(NodesError{{errors::New("say \"hi\"")}}.Message(), "nodes: node 0: \"say \\\"hi\\\"\"");
}

TEST(CacheErrorTest, SameConditionWhateverTheDetailsAndWrapping) {
  const vorerero::Error degraded = WithDetails(ErrObjectDegraded, errors::New("x"));
  // Errorf keeps the error it formats as a cause, not only its text; otherwise the wrapped match
  // below would fail.
  const vorerero::Error wrapped = errors::Errorf("put part: {}", degraded);
  EXPECT_TRUE(errors::Is(degraded, ErrObjectDegraded));
  EXPECT_TRUE(errors::Is(wrapped, ErrObjectDegraded));
  EXPECT_FALSE(errors::Is(wrapped, ErrObjectNoRedundancy));
  // The nodes' errors are reached through the chain.
  const vorerero::Error withNodes = WithDetails(ErrPartialRemove, NodesError{{errors::New("gone")}});
  const NodesError* nodes = errors::As<NodesError>(withNodes);
  ASSERT_NE(nodes, nullptr);
  EXPECT_EQ(nodes->Errors.size(), 1u);
}

// Covers bare values, a wrapped copy with details, and two errors without a word of their own,
// which fall back to their quoted text.
TEST(CacheErrorTest, StatusWords) {
  const std::vector<std::pair<vorerero::Error, std::string>> cases{
      {{}, "ok"},
      {errors::Errorf("read: {}", WithDetails(ErrObjectDegraded, errors::New("n"))), "degraded"},
      {ErrObjectNoRedundancy, "no-redundancy"},
      {ErrObjectUnavailable, "unavailable"},
      {ErrPartialRemove, "partial remove"},
      {ErrPartialRollback, "partial rollback"},
      {ErrDataCorruption, "unexpected: \"cache: data corruption\""},
      {errors::New("boom"), "unexpected: \"boom\""},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(Status(err), want) << err.Message();
}

TEST(CacheInfoTest, SizeTexts) {
  // Below 10 units one decimal is shown, except for plain bytes: 1536 / 1024 = 1.5. 10239 is just
  // under 10 KiB and rounds up to "10" without a decimal, as the largest 64-bit value rounds up to
  // 16 EiB.
  const std::vector<std::pair<uint64_t, std::string>> cases{
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {1023, "1023 B"},
      {1536, "1.5 KiB"},
      {10239, "10 KiB"},
      {10485760, "10 MiB"},
      {uint64_t{3} << 40, "3.0 TiB"},
      {~uint64_t{0}, "16 EiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(SizeString(n), want) << n;
}

TEST(CacheInfoTest, RecordTexts) {
  EXPECT_EQ(ClientInfo{}.String(), "fingerprint: ");
  const std::string fp(32, '\xab');
  const std::string text = FingerprintString(fp);
  // 32 bytes give 64 hex digits and 31 colons between them, 95 in all.
  EXPECT_EQ(text.size(), 95u);
  EXPECT_EQ(text.substr(0, 6), "ab:ab:");
  // The values are given as total, available, free but printed with free before available; three
  // different numbers would expose a swap. An empty fingerprint is left out here, while ClientInfo
  // keeps its label.
  EXPECT_EQ(NodeInfo({"", 10485760, 1536, 9}).String(), "storage space total: 10 MiB, free: 9 B, available: 1.5 KiB");
  EXPECT_EQ(NodeInfo({"\x01\xff", 9, 9, 9}).String(),
            "fingerprint: 01:ff, storage space total: 9 B, free: 9 B, available: 9 B");
  EXPECT_EQ(ShardInfo({"", 10485760, 3, 1536, 4096}).String(),
            "object size: 10 MiB, shard index: 3, shard size: 1.5 KiB, block size: 4.0 KiB");
  auto a = vorerero::UUID::Parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(a.has_value());
  // The new key was left at its default, which prints as the nil UUID.
  EXPECT_EQ((ScrubInfo{*a, {}, ErrObjectDegraded}).String(),
            "degraded: 00112233-4455-6677-8899-aabbccddeeff => 00000000-0000-0000-0000-000000000000");
}

// Unlike the cache errors, this text has no "cache: " prefix of its own.
TEST(RpcErrorTest, Text) {
  EXPECT_EQ(vorerero::Error(RpcError{Code::kDataLoss, "objectKey: k, error: cache: invalid shard size"}).Message(),
            "rpc error: code = DataLoss desc = objectKey: k, error: cache: invalid shard size");
}

}  // namespace
}  // namespace tarnel::cache
