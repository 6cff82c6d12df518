// The gateways row: getters read only their columns; setters lock the row,
// change it through a setter and write it back whole.
#include <nlohmann/json.hpp>

#include "pkg/conf/errors.h"
#include "pkg/conf/postgres_storage.h"
#include "pkg/conf/query.h"
#include "pkg/conf/rows.h"

namespace vorerero::conf {

namespace {

// The array column travels as JSON text, which keeps any element intact.
constexpr std::string_view kAllColumns =
    "id, version, cache_expiry, cache_max_use, array_to_json(cached_vregions)::text AS cached_vregions, "
    "log_console_enabled, log_file_enabled, log_file_path, tika_url, edp_enabled, ui_timezone, s3_api_enabled, "
    "secrets_storage_type, secrets_storage_hash";

// Turns the JSON text of the array column into region ids. No text means that the array is NULL or
// that its column was not selected, and both give an empty list. An element that is not a string
// becomes "", so ["a",null] gives "a" and "" and the positions stay as they were.
Result<std::vector<std::string>> parseRegions(const std::optional<std::string>& text) {
  if (!text) return std::vector<std::string>{};
  // With exceptions off, malformed text gives a discarded value, which is not an array either, so
  // the check below turns it into an error as well.
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!doc.is_array()) return Unexpected(errors::Errorf("cached_vregions is not an array: {}", *text));
  for (const auto& v : doc) out.push_back(v.is_string() ? v.get<std::string>() : std::string());
  return out;
}

// Reads one column into field if the result has it. A negative index means that the SELECT did not
// name the column: field then keeps its value and the call succeeds, which lets one reader serve
// the short column lists of the getters and the full one of the setters. The type to read follows
// from field.
template <class T>
Error readIfSelected(const pdb::Row& row, std::string_view column, T& field) {
  int i = row.ColumnIndex(column);
  if (i < 0) return {};
  VORERERO_TRY(auto v, row.Get<T>(i));
  field = std::move(v);
  return {};
}

// Fills the fields whose columns the row has.
Error readGateway(const pdb::Row& row, Gateway& g) {
  std::optional<std::string> regions;
  // The braced list runs all the reads, left to right, before the loop looks at the first result.
  // A failing column does not stop the later reads, and the error returned is that of the first
  // failing column in this order. g can be partly filled by then, so a caller has to drop it on
  // error.
  for (Error err :
       {readIfSelected(row, "id", g.ID), readIfSelected(row, "version", g.Version),
        readIfSelected(row, "cache_expiry", g.CacheExpiry), readIfSelected(row, "cache_max_use", g.CacheMaxUse),
        readIfSelected(row, "cached_vregions", regions),
        readIfSelected(row, "log_console_enabled", g.LogConsoleEnabled),
        readIfSelected(row, "log_file_enabled", g.LogFileEnabled), readIfSelected(row, "log_file_path", g.LogFilePath),
        readIfSelected(row, "tika_url", g.TikaURL), readIfSelected(row, "edp_enabled", g.EDPEnabled),
        readIfSelected(row, "ui_timezone", g.UITimezone), readIfSelected(row, "s3_api_enabled", g.S3ApiEnabled),
        readIfSelected(row, "secrets_storage_type", g.SecretsStorageType),
        readIfSelected(row, "secrets_storage_hash", g.SecretsStorageHash)}) {
    if (err) return err;
  }
  VORERERO_TRY(auto list, parseRegions(regions));
  g.CachedVRegions = std::move(list);
  return {};
}

// One field (or fields) of a read row.
template <class F>
auto pick(Result<Gateway> g, F&& field) -> Result<std::invoke_result_t<F, Gateway&>> {
  // g is held by value, so field may move strings and lists out of it. An error passes through
  // without a call to field.
  if (!g) return Unexpected(g.error());
  return field(*g);
}

// An empty result becomes ErrNoRows, so getters and setters report a missing row alike.
Result<Gateway> selectGateway(detail::Querier& q, const std::string& sql) {
  VORERERO_TRY(auto rows, q.Query(sql));
  if (rows.empty()) return Unexpected(pdb::ErrNoRows);
  Gateway g;
  VORERERO_RETURN_IF_ERROR(readGateway(rows[0], g));
  return g;
}

}  // namespace

// Fields whose columns are not named keep the defaults of Gateway: with "tika_url" alone,
// CacheExpiry is 0 whatever the row holds, so a caller may use just the fields it asked for.
// columns becomes part of the statement text and must be SQL column expressions, like the literals
// passed below.
Result<Gateway> PostgresStorage::getGatewayAttributes(const Context& ctx, std::string_view columns) const {
  auto q = detail::Querier::ConfigReads(ctx, db_);
  return selectGateway(q, "SELECT " + std::string(columns) + " FROM gateways LIMIT 1");
}

// The row lock keeps another writer from changing the row between this read and this write, so
// setters of different fields do not undo each other. A retried transaction runs the whole body
// again on a freshly read row, so setter should assign plain values and have no other effect.
Error PostgresStorage::setGateway(const Context& ctx, const std::function<Error(Gateway&)>& setter) const {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    detail::Querier q(tx);
    static const std::string select = "SELECT " + std::string(kAllColumns) + " FROM gateways LIMIT 1 FOR UPDATE";
    // The full column list is needed because the UPDATE writes the whole row: a column left out of
    // the read would be overwritten with its field's default.
    VORERERO_TRY(auto g, selectGateway(q, select));
    // An error from setter leaves here, before the UPDATE, so the row stays as it was.
    VORERERO_RETURN_IF_ERROR(setter(g));
    // NULL for no regions, as in the row as created.
    std::optional<std::vector<std::string>> regions;
    if (!g.CachedVRegions.empty()) regions = g.CachedVRegions;
    // Arguments bind by position: g.ID is $1, and the others follow the SET list up to $14. A new
    // column needs its place in both, in kAllColumns and in readGateway. setter must leave g.ID
    // alone, since the WHERE clause finds the row by it.
    return q.Exec(
        "UPDATE gateways SET version = $2, cache_expiry = $3, cache_max_use = $4, cached_vregions = $5::text[], "
        "log_console_enabled = $6, log_file_enabled = $7, log_file_path = $8, tika_url = $9, edp_enabled = $10, "
        "ui_timezone = $11, s3_api_enabled = $12, secrets_storage_type = $13, secrets_storage_hash = $14 "
        "WHERE id = $1",
        g.ID, g.Version, g.CacheExpiry, g.CacheMaxUse, regions, g.LogConsoleEnabled, g.LogFileEnabled, g.LogFilePath,
        g.TikaURL, g.EDPEnabled, g.UITimezone, g.S3ApiEnabled, g.SecretsStorageType, g.SecretsStorageHash);
  });
}

Result<std::tuple<int64_t, int64_t, std::vector<std::string>>> PostgresStorage::ReadCacheConfig(const Context& ctx) {
  // The alias matters: readGateway looks for the name cached_vregions, and without it the list
  // would count as not selected and come back empty.
  return pick(
      getGatewayAttributes(ctx, "cache_expiry, cache_max_use, array_to_json(cached_vregions)::text AS cached_vregions"),
      [](Gateway& g) {
        return std::tuple{g.CacheExpiry, g.CacheMaxUse, std::move(g.CachedVRegions)};
      });
}

Result<bool> PostgresStorage::LogConsoleEnabled(const Context& ctx) {
  return pick(getGatewayAttributes(ctx, "log_console_enabled"), [](Gateway& g) { return g.LogConsoleEnabled; });
}

Result<bool> PostgresStorage::LogFileEnabled(const Context& ctx) {
  return pick(getGatewayAttributes(ctx, "log_file_enabled"), [](Gateway& g) { return g.LogFileEnabled; });
}

Result<std::string> PostgresStorage::LogFilePath(const Context& ctx) {
  return pick(getGatewayAttributes(ctx, "log_file_path"), [](Gateway& g) { return g.LogFilePath; });
}

// One SELECT reads the three settings together, so they belong to the same state of the row. Three
// single getters could straddle a SetLogConfig.
Result<std::tuple<bool, bool, std::string>> PostgresStorage::LogConfig(const Context& ctx) {
  return pick(getGatewayAttributes(ctx, "log_console_enabled, log_file_enabled, log_file_path"), [](Gateway& g) {
    return std::tuple{g.LogConsoleEnabled, g.LogFileEnabled, std::move(g.LogFilePath)};
  });
}

Result<std::string> PostgresStorage::TikaURL(const Context& ctx) {
  return pick(getGatewayAttributes(ctx, "tika_url"), [](Gateway& g) { return g.TikaURL; });
}

Result<bool> PostgresStorage::EDPEnabled(const Context& ctx) {
  return pick(getGatewayAttributes(ctx, "edp_enabled"), [](Gateway& g) { return g.EDPEnabled; });
}

Result<std::tuple<SecretsStorageType, std::string>> PostgresStorage::SecretStorageInfo(const Context& ctx) {
  return pick(getGatewayAttributes(ctx, "secrets_storage_type, secrets_storage_hash"), [](Gateway& g) {
    return std::tuple{std::move(g.SecretsStorageType), std::move(g.SecretsStorageHash)};
  });
}

Result<std::string> PostgresStorage::UITimezone(const Context& ctx) {
  return pick(getGatewayAttributes(ctx, "ui_timezone"), [](Gateway& g) { return g.UITimezone; });
}

Result<bool> PostgresStorage::S3ApiEnabled(const Context& ctx) {
  return pick(getGatewayAttributes(ctx, "s3_api_enabled"), [](Gateway& g) { return g.S3ApiEnabled; });
}

// Stores the numbers without a range check; zero and negative ones are legal and switch the purge
// off. cached_regions replaces the old list and is not merged with it.
Error PostgresStorage::SetReadCacheConfig(const Context& ctx, int64_t expiry, int64_t max_use,
                                          const std::vector<std::string>& cached_regions) {
  return setGateway(ctx, [&](Gateway& g) {
    g.CacheExpiry = expiry;
    g.CacheMaxUse = max_use;
    g.CachedVRegions = cached_regions;
    return Error();
  });
}

Error PostgresStorage::SetLogConfig(const Context& ctx, bool console_enabled, bool file_enabled,
                                    const std::string& file_path) {
  return setGateway(ctx, [&](Gateway& g) {
    g.LogConsoleEnabled = console_enabled;
    g.LogFileEnabled = file_enabled;
    g.LogFilePath = file_path;
    return Error();
  });
}

Error PostgresStorage::SetTikaURL(const Context& ctx, const std::string& url) {
  return setGateway(ctx, [&](Gateway& g) {
    g.TikaURL = url;
    return Error();
  });
}

Error PostgresStorage::SetEDPEnabled(const Context& ctx, bool enabled) {
  return setGateway(ctx, [&](Gateway& g) {
    g.EDPEnabled = enabled;
    return Error();
  });
}

Error PostgresStorage::SetSecretStorageInfo(const Context& ctx, const SecretsStorageType& type,
                                            const std::string& hash) {
  return setGateway(ctx, [&](Gateway& g) {
    // The check runs on the locked row, so two callers cannot both find the kind unset and both
    // write. It looks at the stored kind alone: once that is "postgres", a second call with
    // "postgres" is refused too, and the hash cannot change either.
    if (g.SecretsStorageType != kSecretsStorageTypeNone) return ErrSecretsStorageImmutable;
    g.SecretsStorageType = type;
    g.SecretsStorageHash = hash;
    return Error();
  });
}

// The name is stored as given, with no look-up among known time zones.
Error PostgresStorage::SetUITimezone(const Context& ctx, const std::string& timezone) {
  return setGateway(ctx, [&](Gateway& g) {
    g.UITimezone = timezone;
    return Error();
  });
}

Error PostgresStorage::SetS3ApiEnabled(const Context& ctx, bool enabled) {
  return setGateway(ctx, [&](Gateway& g) {
    g.S3ApiEnabled = enabled;
    return Error();
  });
}

}  // namespace vorerero::conf
