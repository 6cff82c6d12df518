// Bridge operations on the gateway settings and credentials.
#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "cmd/bridge/bridge_config.h"
#include "pkg/base/ascii.h"

namespace vorerero::bridge {

// The tuple is read by position: console enabled, file enabled, file path. SetLogConfig passes the
// same order, and swapping the two flags would still compile.
Result<Logging> bridgeConfig::LogConfig(const Context& ctx) {
  VORERERO_TRY(auto t, storage_->LogConfig(ctx));
  return Logging{.Console = {std::get<0>(t)}, .File = {std::get<1>(t), std::get<2>(t)}};
}

// Takes the settings by value so that the path can be completed locally. "/var/log/" becomes
// "/var/log/vorerero.log", and that full path is what gets stored. An empty path skips all file
// checks. Nothing reaches the store until the checks have passed.
Error bridgeConfig::SetLogConfig(const Context& ctx, Logging l) {
  if (l.File.Path.ends_with('/')) l.File.Path += "vorerero.log";
  if (!l.File.Path.empty()) {
    std::filesystem::path dir = std::filesystem::path(l.File.Path).parent_path();
    // A bare name such as "gw.log" has an empty parent path, which cannot be looked up; it means
    // the working directory.
    if (dir.empty()) dir = ".";
    std::error_code ec;
    (void)std::filesystem::status(dir, ec);  // only the look-up error matters
    if (ec) return errors::Errorf("stat {}: {}", dir.string(), ec.message());
    // The logger appends to whatever the path names: a device, a pipe or a
    // link would take every log line somewhere else.
    using std::filesystem::file_type;
    // symlink_status does not follow links, so a link is refused even when it points to a regular
    // file. A file that does not exist yet passes. The error code is handed in to keep the call
    // from throwing; the decision rests on the type alone.
    const file_type target = std::filesystem::symlink_status(l.File.Path, ec).type();
    if (target != file_type::not_found && target != file_type::none && target != file_type::regular) {
      return errors::Errorf("log file {} exists and is not a regular file", l.File.Path);
    }
  }
  return storage_->SetLogConfig(ctx, l.Console.Enabled, l.File.Enabled, l.File.Path);
}

// Positions again carry the meaning: expiry, maximum use, regions. The setter below passes its
// arguments in the same order.
Result<ReadCacheConfig> bridgeConfig::GetReadCacheConfig(const Context& ctx) {
  VORERERO_TRY(auto t, storage_->ReadCacheConfig(ctx));
  return ReadCacheConfig{.Expiry = std::get<0>(t), .MaxUse = std::get<1>(t), .Regions = std::get<2>(t)};
}

Error bridgeConfig::SetReadCacheConfig(const Context& ctx, const ReadCacheConfig& c) {
  return storage_->SetReadCacheConfig(ctx, c.Expiry, c.MaxUse, c.Regions);
}

// The accessors from here to SetSecretStorageInfo hand the call to the store and return its result
// unchanged.
Result<bool> bridgeConfig::GetEDPEnabled(const Context& ctx) { return storage_->EDPEnabled(ctx); }
Error bridgeConfig::SetEDPEnabled(const Context& ctx, bool enabled) { return storage_->SetEDPEnabled(ctx, enabled); }
Result<std::string> bridgeConfig::GetTikaURL(const Context& ctx) { return storage_->TikaURL(ctx); }
Error bridgeConfig::SetTikaURL(const Context& ctx, const std::string& url) { return storage_->SetTikaURL(ctx, url); }
Result<bool> bridgeConfig::S3ApiEnabled(const Context& ctx) { return storage_->S3ApiEnabled(ctx); }
Error bridgeConfig::SetS3ApiEnabled(const Context& ctx, bool enabled) {
  return storage_->SetS3ApiEnabled(ctx, enabled);
}
Result<std::tuple<conf::SecretsStorageType, std::string>> bridgeConfig::SecretStorageInfo(const Context& ctx) {
  return storage_->SecretStorageInfo(ctx);
}
Error bridgeConfig::SetSecretStorageInfo(const Context& ctx, const conf::SecretsStorageType& type,
                                         const std::string& hash) {
  return storage_->SetSecretStorageInfo(ctx, type, hash);
}

Result<admin::VorereroCredential> bridgeConfig::GetCredential(const std::string& accessKey) {
  return services_.credentials->getVorereroCredentialByAccessKey(accessKey);
}

// A failed lookup is replaced by one message naming the access key, so callers do not see the
// underlying error.
Result<std::string> bridgeConfig::GetCredentialName(const Context& ctx, const std::string& accessKey) {
  auto user = services_.accessKeyUser(ctx, accessKey);
  if (!user) return Unexpected(errors::Errorf("Could not load credentials by access key: {}", accessKey));
  return (*user)->UserName();
}

// Compares the credential with each one held by the user "admin". A failed lookup or an empty list
// gives false, so a caller cannot tell a lookup failure from a credential that is not the
// administrator's.
bool bridgeConfig::IsAdminCredential(const auth::Credentials& c) {
  auto keys = services_.credentials->getCredentialsByUserName("admin");
  if (!keys) return false;
  for (const auto& k : *keys) {
    if (k.Equal(c)) return true;
  }
  return false;
}

Error bridgeConfig::UnmarshalJSON(std::string_view json) {
  // The last argument turns parse exceptions off; malformed text gives a discarded value, which is
  // tested next.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::New("invalid JSON settings");
  // All changes go into a copy. Members absent from the JSON keep their current values, and any
  // failure leaves file_ as it was: with {"cache":{"dataShards":8},"https":{"keyFile":5}} the
  // shard count is set in the copy, then the number 5 fails as a string and both are dropped.
  FileConfig next = file_;
  auto lower = ascii::ToLower;
  try {
    for (auto& [key, value] : j.items()) {
      // Member names match in any letter case. If two spellings of one name occur, the later in
      // iteration wins; the library's default objects iterate in sorted order, so "certFile"
      // overrides "CertFile".
      std::string k = lower(key);
      if (k == "datasourcename") {
        next.DataSourceName = value.get<std::string>();
      } else if (k == "cache" || k == "secrets" || k == "https") {
        // These three sections must be objects, so a null or a string here fails the whole update.
        if (!value.is_object()) return errors::Errorf("settings member {:?} is not an object", key);
        for (auto& [sub, v] : value.items()) {
          std::string s = lower(sub);
          if (k == "cache") {
            if (s == "remotes") next.Cache.Remotes = v.get<std::vector<std::string>>();
            if (s == "cafile") next.Cache.CAFile = v.get<std::string>();
            if (s == "certfile") next.Cache.CertFile = v.get<std::string>();
            if (s == "keyfile") next.Cache.KeyFile = v.get<std::string>();
            if (s == "datashards") next.Cache.DataShards = v.get<int64_t>();
            if (s == "parityshards") next.Cache.ParityShards = v.get<int64_t>();
            if (s == "performanceprofile") next.Cache.PerformanceProfile = v.get<std::string>();
            if (s == "obfuscateshards") next.Cache.ObfuscateShards = v.get<bool>();
            if (s == "nodeidletimeout") next.Cache.NodeIdleTimeout = v.get<std::string>();
          } else if (k == "https") {
            if (s == "certfile") next.HTTPS.CertFile = v.get<std::string>();
            if (s == "keyfile") next.HTTPS.KeyFile = v.get<std::string>();
            if (s == "keypasswordfile") next.HTTPS.KeyPasswordFile = v.get<std::string>();
          } else if (s == "postgres" && v.is_object()) {
            // Reached only for the secrets section, as the other two are handled above. A
            // "postgres" or "vault" member that is not an object is passed over without an error.
            for (auto& [pk, pv] : v.items()) {
              if (lower(pk) == "masterpassphrase") next.Secrets.Postgres.MasterPassphrase = pv.get<std::string>();
            }
          } else if (s == "vault" && v.is_object()) {
            for (auto& [vk, vv] : v.items()) {
              std::string l = lower(vk);
              if (l == "endpoint") next.Secrets.Vault.Endpoint = vv.get<std::string>();
              if (l == "approleid") next.Secrets.Vault.ApproleID = vv.get<std::string>();
              if (l == "approlesecret") next.Secrets.Vault.ApproleSecret = vv.get<std::string>();
              if (l == "retrydelay") next.Secrets.Vault.RetryDelay = vv.get<std::string>();
            }
          }
        }
      }
      // "backends", "buckets", "simpleRegions", "compositeRegions" and
      // unknown members are accepted and dropped.
    }
  } catch (const nlohmann::json::exception& e) {
    // get<T>() throws when a value has the wrong JSON type; the exception ends here and becomes an
    // ordinary Error.
    return errors::Errorf("{}", e.what());
  }
  // The single point where the new settings take effect, after every member has been converted.
  file_ = std::move(next);
  return {};
}

}  // namespace vorerero::bridge
