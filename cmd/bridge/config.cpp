/*
 * Maps the dotted keys of parsed properties onto a FileConfig, one lookup for each field, and
 * gives up at the first lookup that fails.
 */
#include "cmd/bridge/config.h"

#include "pkg/properties/decode.h"

namespace vorerero::bridge {

// Lookups run from top to bottom and VORERERO_TRY returns on the first error, so with both dsn and
// cache.remotes missing only dsn is reported.
Result<FileConfig> decodeFileConfig(const properties::Properties& p) {
  using namespace properties;
  FileConfig c;
  // Passing this as the default makes a key optional: when absent, the field becomes this value
  // instead of a missing-key error.
  const std::string none;
  VORERERO_TRY(c.DataSourceName, String(p, "dsn"));
  VORERERO_TRY(c.Cache.Remotes, List(p, "cache.remotes"));
  VORERERO_TRY(c.Cache.CAFile, String(p, "cache.caFile", none));
  VORERERO_TRY(c.Cache.CertFile, String(p, "cache.certFile", none));
  VORERERO_TRY(c.Cache.KeyFile, String(p, "cache.keyFile", none));
  VORERERO_TRY(c.Cache.DataShards, Int64(p, "cache.dataShards"));
  VORERERO_TRY(c.Cache.ParityShards, Int64(p, "cache.parityShards"));
  VORERERO_TRY(c.Cache.PerformanceProfile, String(p, "cache.performanceProfile"));
  VORERERO_TRY(c.Cache.ObfuscateShards, Bool(p, "cache.obfuscateShards"));
  VORERERO_TRY(c.Cache.NodeIdleTimeout, String(p, "cache.nodeIdleTimeout", none));
  VORERERO_TRY(c.Secrets.Postgres.MasterPassphrase, String(p, "secrets.postgres.masterPassphrase", none));
  VORERERO_TRY(c.Secrets.Vault.Endpoint, String(p, "secrets.vault.endpoint", none));
  VORERERO_TRY(c.Secrets.Vault.ApproleID, String(p, "secrets.vault.approleId", none));
  VORERERO_TRY(c.Secrets.Vault.ApproleSecret, String(p, "secrets.vault.approleSecret", none));
  // Kept as text; whether it is a valid duration is not checked here.
  VORERERO_TRY(c.Secrets.Vault.RetryDelay, String(p, "secrets.vault.retryDelay", "1s"));
  VORERERO_TRY(c.HTTPS.CertFile, String(p, "https.certFile", none));
  VORERERO_TRY(c.HTTPS.KeyFile, String(p, "https.keyFile", none));
  VORERERO_TRY(c.HTTPS.KeyPasswordFile, String(p, "https.keyPasswordFile", none));
  return c;
}

}  // namespace vorerero::bridge
