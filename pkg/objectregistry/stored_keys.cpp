#include "pkg/objectregistry/stored_keys.h"

namespace vorerero::objectregistry {

namespace {

// Joined, not filtered with = ANY: without an index on either column each
// table is read once per statement, however many keys are asked about.
constexpr std::string_view kSelectNamed =
    "SELECT s.backend_key FROM segment_shards s JOIN unnest($1::text[]) AS k(key) ON s.backend_key = k.key "
    "UNION SELECT p.upstream_etag FROM multipart_upload_parts p JOIN unnest($1::text[]) AS k(key) "
    "ON p.upstream_etag = k.key";

}  // namespace

Result<std::set<std::string>> NamedStoredKeys(const Context& ctx, const PgRegistry& reg,
                                              const std::vector<std::string>& keys) {
  std::set<std::string> named;
  if (keys.empty()) return named;
  VORERERO_TRY(pdb::Rows rows, reg.DB().Query(ctx, kSelectNamed, keys));
  for (const pdb::Row& row : rows) {
    VORERERO_TRY(std::string key, row.Get<std::string>(0));
    named.insert(std::move(key));
  }
  return named;
}

}  // namespace vorerero::objectregistry
