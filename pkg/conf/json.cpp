/*
 * Turns configuration records into JSON, and KMS provider settings back from it. Building a json
 * value from a record makes the library pick the matching to_json overload; that calls refJSON and
 * listJSON for linked records, which build json values in turn, so output follows the pointers to
 * any depth. The loaded records must therefore form no cycle, or the recursion would not end.
 * Links that are not loaded are written as null and end the descent.
 */
#include "pkg/conf/json.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace vorerero::conf {

namespace {

using nlohmann::json;

json uuidJSON(const std::optional<UUID>& id) { return id ? json(id->String()) : json(nullptr); }

// json(*p) finds the to_json overload for T when the template is instantiated, so a record type
// used here needs one declared in its namespace.
template <class T>
json refJSON(const std::shared_ptr<T>& p) {
  return p ? json(*p) : json(nullptr);
}

template <class T>
json listJSON(const std::vector<std::shared_ptr<T>>& list) {
  // Starting from an explicit array makes an empty list come out as []; a default json value would
  // be null. A null pointer in the list becomes a null element, so positions are kept.
  json out = json::array();
  for (const auto& p : list) out.push_back(refJSON(p));
  return out;
}

// An unset time is written as the zero-time text, unlike an unset id, which is null.
std::string optionalTime(const std::optional<Time>& t) { return FormatTime(t.value_or(Time{})); }

// A missing key and a value of another type both read as "", so {"type": 3} gives an empty type
// and no error.
std::string stringField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string FormatTime(Time t) {
  // Time{} is the 1970 epoch, which stands for a time that is not set, so that instant never
  // prints as 1970.
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  // Rounds down, not towards zero, so the rest of the day is not negative for times before 1970.
  // One second before the epoch gives 1969-12-31 and 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss<nanoseconds> hms(duration_cast<nanoseconds>(t - day));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Padding to nine digits keeps the leading zeros, and the cut drops the trailing ones: 123456000
  // ns gives ".123456" and 1 ns gives ".000000001". A zero is left out altogether, as the cut
  // would leave a bare dot.
  if (int64_t ns = hms.subseconds().count(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    out += "." + frac.substr(0, frac.find_last_not_of('0') + 1);
  }
  return out + "Z";
}

// The case of the keys is part of the format and differs between records: "State" here, "state" in
// a VirtualRegion. Making them uniform would break readers of the old spelling.
void to_json(json& j, const Backend& b) {
  j = json{{"id", b.ID.String()},
           {"name", b.Name},
           {"State", b.State},
           {"Restricted", b.Restricted},
           {"endpoint", b.Endpoint},
           {"protocol", b.Protocol},
           {"projectID", b.ProjectID},
           {"projectName", b.ProjectName},
           {"userDomain", b.UserDomain},
           {"tenantDomain", b.TenantDomain},
           {"trustID", b.TrustID},
           {"secretsStorageID", b.SecretsStorageID},
           {"createdAt", FormatTime(b.CreatedAt)},
           {"upstreamRegions", listJSON(b.UpstreamRegions)}};
}

void to_json(json& j, const UpstreamRegion& r) {
  j = json{{"id", r.ID.String()},
           {"name", r.Name},
           {"backendID", r.BackendID.String()},
           {"backend", refJSON(r.Backend)},
           {"virtualRegions", listJSON(r.VirtualRegions)},
           {"createdAt", FormatTime(r.CreatedAt)}};
}

void to_json(json& j, const RegionLink& l) {
  j = json{{"ID", l.ID.String()},
           {"UpstreamRegionID", l.UpstreamRegionID.String()},
           {"UpstreamRegion", refJSON(l.UpstreamRegion)},
           {"VirtualRegionID", l.VirtualRegionID.String()},
           {"VirtualRegion", refJSON(l.VirtualRegion)},
           {"CreatedAt", FormatTime(l.CreatedAt)}};
}

// Both lists print their records in full. An upstream region listed here must not list this region
// with its own lists filled; backReference makes copies that end such a loop.
void to_json(json& j, const VirtualRegion& r) {
  j = json{{"id", r.ID.String()},
           {"name", r.Name},
           {"state", r.State},
           {"restricted", r.Restricted},
           {"dataShards", r.DataShards},
           {"parityShards", r.ParityShards},
           {"performanceProfile", r.PerformanceProfile},
           {"discardDataShards", r.DiscardDataShards},
           {"upstreamRegions", listJSON(r.UpstreamRegions)},
           {"upstreamBuckets", listJSON(r.UpstreamBuckets)},
           {"default", r.Default},
           {"createdAt", FormatTime(r.CreatedAt)}};
}

void to_json(json& j, const UpstreamBucket& b) {
  j = json{{"id", b.ID.String()},
           {"name", b.Name},
           {"State", b.State},
           {"virtualRegionID", b.VirtualRegionID.String()},
           {"virtualRegion", refJSON(b.VirtualRegion)},
           {"upstreamRegionID", b.UpstreamRegionID.String()},
           {"upstreamRegion", refJSON(b.UpstreamRegion)},
           {"virtualBucketID", b.VirtualBucketID.String()},
           {"virtualBucket", refJSON(b.VirtualBucket)},
           {"createdAt", FormatTime(b.CreatedAt)}};
}

void to_json(json& j, const VirtualBucket& b) {
  j = json{{"ID", b.ID.String()},
           {"Name", b.Name},
           {"State", b.State},
           {"EncryptionEnabled", b.EncryptionEnabled},
           {"Versioning", b.Versioning},
           {"Caching", b.Caching},
           {"CreatedAt", FormatTime(b.CreatedAt)},
           {"UpstreamBuckets", listJSON(b.UpstreamBuckets)},
           {"UsedEncryptionKeys", listJSON(b.UsedEncryptionKeys)},
           {"virtualRegionID", b.VirtualRegionID.String()},
           {"virtualRegion", refJSON(b.VirtualRegion)}};
}

void to_json(json& j, const VirtualBucketUsedKey& k) {
  j = json{{"ActivatedAt", FormatTime(k.ActivatedAt)},      {"DeactivatedAt", optionalTime(k.DeactivatedAt)},
           {"EncryptionKeyID", k.EncryptionKeyID.String()}, {"VirtualBucketID", k.VirtualBucketID.String()},
           {"EncryptionKey", refJSON(k.EncryptionKey)},     {"VirtualBucket", refJSON(k.VirtualBucket)}};
}

// AuthType goes out under the key "type". KMSProviderMetadataFromJSON reads the same four keys, so
// a change here needs one there.
void to_json(json& j, const VaultKMS& v) {
  j = json{{"endpoint", v.Endpoint}, {"enginePath", v.EnginePath}, {"type", v.AuthType}, {"retryDelay", v.RetryDelay}};
}

void to_json(json& j, const KMSProviderMetadata& m) {
  // Without Vault settings the result must be {} and not null, because the reader accepts nothing
  // but an object.
  j = json::object();
  if (m.Vault) j["vault"] = *m.Vault;
}

// ActiveKeyID can be set while ActiveKey is null, when the key was not loaded. A loaded key prints
// its own KMS in turn, so that must not point back to a provider holding the same key.
void to_json(json& j, const KMSProvider& p) {
  j = json{{"ID", p.ID.String()},
           {"Name", p.Name},
           {"ProviderType", p.ProviderType},
           {"ProviderMetadata", p.ProviderMetadata},
           {"default", p.Default},
           {"ActiveKeyID", uuidJSON(p.ActiveKeyID)},
           {"ActiveKey", refJSON(p.ActiveKey)}};
}

void to_json(json& j, const EncryptionKey& k) {
  j = json{{"ID", k.ID.String()},
           {"MasterKeyID", k.MasterKeyID},
           {"CreatedAt", FormatTime(k.CreatedAt)},
           {"RevokedAt", optionalTime(k.RevokedAt)},
           {"KMSID", uuidJSON(k.KMSID)},
           {"KMS", refJSON(k.KMS)}};
}

void to_json(json& j, const Gateway& g) {
  j = json{{"ID", g.ID.String()},
           {"Version", g.Version},
           {"CacheExpiry", g.CacheExpiry},
           {"CacheMaxUse", g.CacheMaxUse},
           {"CachedVRegions", g.CachedVRegions},
           {"LogConsoleEnabled", g.LogConsoleEnabled},
           {"LogFileEnabled", g.LogFileEnabled},
           {"LogFilePath", g.LogFilePath},
           {"TikaURL", g.TikaURL},
           {"EDPEnabled", g.EDPEnabled},
           {"UITimezone", g.UITimezone},
           {"S3ApiEnabled", g.S3ApiEnabled},
           {"SecretsStorageType", g.SecretsStorageType},
           {"SecretsStorageHash", g.SecretsStorageHash}};
}

std::string KMSProviderMetadataToJSON(const KMSProviderMetadata& m) { return json(m).dump(); }

// Unparsable text gives a discarded value, which fails the object test like an array does. A
// missing or null "vault" means no Vault settings, and other keys are ignored.
Result<KMSProviderMetadata> KMSProviderMetadataFromJSON(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Unexpected(errors::New("KMS provider metadata is not a JSON object"));
  KMSProviderMetadata m;
  if (auto it = doc.find("vault"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Unexpected(errors::New("KMS provider metadata \"vault\" is not a JSON object"));
    // The values fill VaultKMS in the order of its declaration. All four are strings, so a swapped
    // pair would still compile.
    m.Vault = VaultKMS{stringField(*it, "endpoint"), stringField(*it, "enginePath"), stringField(*it, "type"),
                       stringField(*it, "retryDelay")};
  }
  return m;
}

}  // namespace vorerero::conf
