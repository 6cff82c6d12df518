#include "pkg/conf/rows.h"

#include <algorithm>

#include "pkg/conf/json.h"

namespace vorerero::conf::detail {

std::string columns(std::string_view alias, std::string_view list) {
  std::string out;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view name = list.substr(start, end - start);
    while (name.starts_with(' ')) name.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out.append(alias).append(".").append(name);
    start = end + 1;
  }
  return out;
}

int columnCount(std::string_view list) { return static_cast<int>(std::count(list.begin(), list.end(), ',')) + 1; }

bool RowReader::Null() const {
  auto raw = row_.Raw(column_);
  return raw && !raw->has_value();
}

Error readBackend(RowReader& r, Backend& b) {
  r(b.ID)(b.Name)(b.State)(b.Restricted)(b.Endpoint)(b.Protocol)(b.ProjectID)(b.ProjectName)(b.UserDomain)(
      b.TenantDomain)(b.TrustID)(b.SecretsStorageID)(b.CreatedAt);
  return r.Err();
}

Error readUpstreamRegion(RowReader& r, UpstreamRegion& u) {
  r(u.ID)(u.Name)(u.BackendID)(u.CreatedAt);
  return r.Err();
}

Error readVirtualRegion(RowReader& r, VirtualRegion& v) {
  r(v.ID)(v.Name)(v.State)(v.Restricted)(v.DataShards)(v.ParityShards)(v.PerformanceProfile)(v.DiscardDataShards)(
      v.Default)(v.CreatedAt);
  return r.Err();
}

Error readUpstreamBucket(RowReader& r, UpstreamBucket& u) {
  r(u.ID)(u.Name)(u.State)(u.VirtualBucketID)(u.VirtualRegionID)(u.UpstreamRegionID)(u.CreatedAt);
  return r.Err();
}

Error readVirtualBucket(RowReader& r, VirtualBucket& v) {
  r(v.ID)(v.Name)(v.State)(v.VirtualRegionID)(v.Versioning)(v.Caching)(v.EncryptionEnabled)(v.CreatedAt);
  return r.Err();
}

Error readKMSProvider(RowReader& r, KMSProvider& p) {
  std::string metadata;
  r(p.ID)(p.Name)(p.ProviderType)(metadata)(p.Default)(p.ActiveKeyID);
  if (r.Err()) return r.Err();
  auto m = KMSProviderMetadataFromJSON(metadata);
  if (!m) return m.error();
  p.ProviderMetadata = std::move(*m);
  return {};
}

Error readEncryptionKey(RowReader& r, EncryptionKey& k) {
  r(k.ID)(k.MasterKeyID)(k.CreatedAt)(k.RevokedAt)(k.KMSID);
  return r.Err();
}

}  // namespace vorerero::conf::detail
