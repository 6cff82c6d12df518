#include "pkg/pdb/locale_check.h"

#include "pkg/pdb/pg_error.h"

namespace vorerero::pdb::detail {

namespace {

// "unrecognized configuration parameter"
constexpr std::string_view kUndefinedObject = "42704";

// The text of a server run-time parameter. SHOW takes no bound parameter:
// name is one of the package's constants.
Result<std::string> runtimeParameter(const Context& ctx, const Pool& pool, std::string_view name) {
  auto rows = pool.Query(ctx, "SHOW " + std::string(name));
  if (!rows) return Unexpected(rows.error());
  if (rows->empty()) return Unexpected(errors::Errorf("runtime parameter {} not found", name));
  return (*rows)[0].Get<std::string>(0);
}

Result<std::string> collation(const Context& ctx, const Pool& pool, std::string_view parameter) {
  auto shown = runtimeParameter(ctx, pool, parameter);
  if (shown || SQLState(shown.error()) != kUndefinedObject) return shown;
  auto row = pool.QueryRow(ctx, "SELECT datcollate FROM pg_database WHERE datname = current_database()");
  if (!row) return Unexpected(row.error());
  return row->Get<std::string>(0);
}

}  // namespace

Error CheckLocale(const Context& ctx, const Pool& pool, std::string_view collate_parameter) {
  auto collate = collation(ctx, pool, collate_parameter);
  if (!collate) return collate.error();
  if (*collate != "C") return errors::New("Vorerero requires a database initialised with the \"C\" locale");
  auto encoding = runtimeParameter(ctx, pool, "SERVER_ENCODING");
  if (!encoding) return encoding.error();
  if (*encoding != "UTF8") return errors::New("Vorerero requires a database initialised with \"UTF8\" encoding");
  return {};
}

}  // namespace vorerero::pdb::detail
