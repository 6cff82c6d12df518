/*
 * Tests the settings checks with a table of configurations and the message each should give, and
 * the client construction with a running local cluster and with missing TLS files. A helper fills
 * in a plain configuration, and the cases change just the fields they are about. The table needs
 * no running node, since the validation only counts the addresses.
 */
#include "pkg/wbc/settings.h"

#include <gtest/gtest.h>

#include "kolvi/pkg/kolvi/errors.h"
#include "tarnel/node/testing/local_cluster.h"

namespace vorerero::wbc {
namespace {

// The number of remotes is given apart from k and m so that a case can make them disagree. Ports
// count up from 7000, so 3 remotes get 7000 to 7002.
BrxCacheConfig settings(int64_t k, int64_t m, size_t remotes, std::string profile = "balanced") {
  BrxCacheConfig c;
  c.DataShards = k;
  c.ParityShards = m;
  c.PerformanceProfile = std::move(profile);
  for (size_t i = 0; i < remotes; ++i) c.Remotes.push_back(fmt::format("127.0.0.1:{}", 7000 + i));
  return c;
}

TEST(ValidateCacheConfigTest, ChecksInOrder) {
  struct Case {
    const char* name;
    BrxCacheConfig c;
    const char* want;  // empty: valid
  };
  BrxCacheConfig obfuscated = settings(2, 0, 2);
  obfuscated.ObfuscateShards = true;
  BrxCacheConfig obfuscatedOne = settings(1, 1, 2);
  obfuscatedOne.ObfuscateShards = true;
  // Has the key as well as the certificate and lacks only the authority, which allTLS adds to a
  // copy.
  BrxCacheConfig certOnly = settings(2, 1, 3);
  certOnly.CertFile = "client.pem";
  certOnly.KeyFile = "client.key";
  BrxCacheConfig caOnly = settings(2, 1, 3);
  caOnly.CAFile = "ca.pem";
  BrxCacheConfig allTLS = certOnly;
  allTLS.CAFile = "ca.pem";
  auto idle = [](const char* text) {
    BrxCacheConfig c = settings(2, 1, 3);
    c.NodeIdleTimeout = text;
    return c;
  };
  // Where a row breaks several rules, the expected message shows which check runs first: without
  // profile and remotes, the profile is reported. In the first two rows the counts add up to the
  // remotes (0 + 1 and 2 - 1), so only the range checks can refuse them.
  const Case cases[] = {
      {"no data shards", settings(0, 1, 1), "\"dataShards\" must be at least 1"},
      {"negative parity", settings(2, -1, 1), "\"parityShards\" must be at least 0"},
      {"profile before remotes", settings(2, 1, 0, ""), "\"performanceProfile\" not specified"},
      {"no remotes", settings(2, 1, 0), "\"remotes\" not specified"},
      {"too many remotes", settings(3, 0, 4),
       "number of \"remotes\" does not equal \"data_shards\" + \"parity_shards\""},
      {"no parity", settings(3, 0, 3), "\"parityShards\" must be at least 1 unless \"obfuscateShards\" is set"},
      {"one shard alone", settings(1, 0, 1), "\"parityShards\" must be at least 1 unless \"obfuscateShards\" is set"},
      {"obfuscated with one data shard", obfuscatedOne, "\"obfuscateShards\" needs \"dataShards\" of at least 2"},
      {"obfuscated without parity", obfuscated, ""},
      {"replicated", settings(1, 2, 3), ""},
      {"coded", settings(2, 1, 3), ""},
      {"certificate without authority", certOnly, "\"certFile\", \"keyFile\" and \"caFile\" must be given together"},
      {"authority alone", caOnly, "\"certFile\", \"keyFile\" and \"caFile\" must be given together"},
      {"mutual TLS", allTLS, ""},
      {"idle timeout", idle("1.5s"), ""},
      {"malformed idle timeout", idle("soon"), "\"nodeIdleTimeout\" must be a duration of at least 1ms"},
      {"zero idle timeout", idle("0"), "\"nodeIdleTimeout\" must be a duration of at least 1ms"},
      {"idle timeout below a millisecond", idle("10us"), "\"nodeIdleTimeout\" must be a duration of at least 1ms"},
  };
  for (const Case& tc : cases) {
    Error err = ValidateCacheConfig(tc.c);
    EXPECT_EQ(err ? err.Message() : "", tc.want) << tc.name;
  }
}

TEST(NewTarnelClientTest, ProfileNamesIgnoreCaseAndUnknownOnesBuildNothing) {
  auto nodes = tarnel::node::testing::LocalCluster::Start(3);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().Message();
  // The helper adds no remotes here because the addresses of the started nodes take their place, 3
  // for the 2 + 1 shards.
  BrxCacheConfig c = settings(2, 1, 0, "BALANCED");
  c.Remotes = (*nodes)->Addresses();
  auto client = NewTarnelClient(Context::Background(), c);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_EQ((*client)->K(), 2);
  EXPECT_EQ((*client)->M(), 1);
  EXPECT_FALSE((*client)->Close());

  // Everything else stays as it was in the construction that succeeded, so the profile is the only
  // thing that changed.
  c.PerformanceProfile = "fastest";
  auto refused = NewTarnelClient(Context::Background(), c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), kolvi::ErrInvalidProfile)) << refused.error().Message();
}

// All three paths must be set to reach the TLS construction; with one left empty the client would
// be built without reading the files.
TEST(NewTarnelClientTest, TLSFilesThatCannotBeLoadedFailTheConstruction) {
  BrxCacheConfig c = settings(2, 1, 3);
  c.CertFile = "/nonexistent/client.pem";
  c.KeyFile = "/nonexistent/client.key";
  c.CAFile = "/nonexistent/ca.pem";
  auto client = NewTarnelClient(Context::Background(), c);
  EXPECT_FALSE(client.has_value());
}

}  // namespace
}  // namespace vorerero::wbc
