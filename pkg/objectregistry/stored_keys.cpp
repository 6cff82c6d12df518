#include "pkg/objectregistry/stored_keys.h"

namespace vorerero::objectregistry {

namespace {

// Each key probes the two columns' indexes; the database's clock comes with
// the answer, so that ages are measured on the clock the records were
// written by, whichever process runs the pass.
constexpr std::string_view kSelectNamed =
    "SELECT now(), ARRAY(SELECT k.key FROM unnest($1::text[]) AS k(key) "
    "WHERE EXISTS (SELECT 1 FROM segment_shards s WHERE s.backend_key = k.key) "
    "OR EXISTS (SELECT 1 FROM multipart_upload_parts p WHERE p.upstream_etag = k.key))";

}  // namespace

Result<NamedKeys> NamedStoredKeys(const Context& ctx, const PgRegistry& reg, const std::vector<std::string>& keys) {
  VORERERO_TRY(pdb::Row row, reg.DB().QueryRow(ctx, kSelectNamed, keys));
  NamedKeys out;
  VORERERO_TRY(out.Now, row.Get<std::chrono::system_clock::time_point>(0));
  VORERERO_TRY(std::vector<std::string> named, row.Get<std::vector<std::string>>(1));
  out.Named.insert(std::make_move_iterator(named.begin()), std::make_move_iterator(named.end()));
  return out;
}

}  // namespace vorerero::objectregistry
