/*
 * Checks the cache cluster settings and builds the cluster client from them. The two functions
 * share the helpers that decide whether the TLS files are complete and turn the idle timeout text
 * into milliseconds, so the check and the construction read these settings alike. The check must
 * come first: the construction does not repeat the tests of the counts, the TLS files or the
 * timeout.
 */
#include "pkg/wbc/settings.h"

#include "kolvi/pkg/kolvi/profile.h"
#include "pkg/base/duration.h"
#include "tarnel/pkg/plugins/kolvi_plugin.h"

namespace vorerero::wbc {

namespace {

bool allTLSFiles(const BrxCacheConfig& c) { return !c.CertFile.empty() && !c.KeyFile.empty() && !c.CAFile.empty(); }

bool anyTLSFile(const BrxCacheConfig& c) { return !c.CertFile.empty() || !c.KeyFile.empty() || !c.CAFile.empty(); }

// The idle timeout of the settings; nullopt when malformed or not positive.
std::optional<std::chrono::milliseconds> idleTimeout(const BrxCacheConfig& c) {
  if (c.NodeIdleTimeout.empty()) return tarnel::cache::kDefaultNodeIdleTimeout;
  auto d = ParseDuration(c.NodeIdleTimeout);
  // The cast drops fractions of a millisecond, so "10us" becomes 0 and is refused below together
  // with malformed text, while "1.5s" gives 1500.
  const auto ms = d ? std::chrono::duration_cast<std::chrono::milliseconds>(*d) : std::chrono::milliseconds(0);
  if (ms.count() <= 0) return std::nullopt;
  return ms;
}

}  // namespace

Error ValidateCacheConfig(const BrxCacheConfig& c) {
  if (c.DataShards < 1) return errors::New("\"dataShards\" must be at least 1");
  if (c.ParityShards < 0) return errors::New("\"parityShards\" must be at least 0");
  if (c.PerformanceProfile.empty()) return errors::New("\"performanceProfile\" not specified");
  if (c.Remotes.empty()) return errors::New("\"remotes\" not specified");
  // One node holds one shard, so 2 data and 1 parity shards need exactly 3 remotes.
  if (static_cast<int64_t>(c.Remotes.size()) != c.DataShards + c.ParityShards) {
    return errors::New("number of \"remotes\" does not equal \"data_shards\" + \"parity_shards\"");
  }
  // The erasure coder needs at least one parity shard; obfuscated shards
  // are all parity (m + k of them), which it cannot make from one data shard.
  if (c.ObfuscateShards && c.DataShards < 2) {
    return errors::New("\"obfuscateShards\" needs \"dataShards\" of at least 2");
  }
  if (!c.ObfuscateShards && c.ParityShards < 1) {
    return errors::New("\"parityShards\" must be at least 1 unless \"obfuscateShards\" is set");
  }
  if (anyTLSFile(c) && !allTLSFiles(c)) {
    return errors::New("\"certFile\", \"keyFile\" and \"caFile\" must be given together");
  }
  if (!idleTimeout(c)) return errors::New("\"nodeIdleTimeout\" must be a duration of at least 1ms");
  return {};
}

Result<std::shared_ptr<tarnel::cache::Client>> NewTarnelClient(const Context& ctx, const BrxCacheConfig& c) {
  // The validation only asks that the profile is not empty; an unknown name fails here, before a
  // plugin or client is made.
  VORERERO_TRY(kolvi::Profile profile, kolvi::ToProfile(c.PerformanceProfile));
  std::shared_ptr<const tarnel::Plugin> plugin = tarnel::plugins::NewKolviPlugin(c.DataShards, c.ParityShards, profile);
  tarnel::cache::ClientOptions options;
  // An unset timeout already yields the default inside idleTimeout, so the fallback matters only
  // for settings that did not pass the validation.
  options.NodeIdleTimeout = idleTimeout(c).value_or(tarnel::cache::kDefaultNodeIdleTimeout);
  if (allTLSFiles(c)) {
    return tarnel::cache::NewClientWithTLS(ctx, std::move(plugin), c.ObfuscateShards, c.Remotes, c.CertFile, c.KeyFile,
                                           c.CAFile, options);
  }
  return tarnel::cache::NewClient(ctx, std::move(plugin), c.ObfuscateShards, c.Remotes, options);
}

}  // namespace vorerero::wbc
