/*
 * Refuses a database whose collation or encoding does not fit. CheckLocale reads the collation
 * first, through a server parameter or the catalog, and asks for the encoding only once the
 * collation has passed.
 */
#include "pkg/pdb/locale_check.h"

#include "pkg/pdb/pg_error.h"

namespace vorerero::pdb::detail {

namespace {

// "unrecognized configuration parameter"
constexpr std::string_view kUndefinedObject = "42704";

// The text of a server run-time parameter. SHOW takes no bound parameter:
// name is one of the package's constants.
Result<std::string> runtimeParameter(const Context& ctx, const Pool& pool, std::string_view name) {
  VORERERO_TRY(auto rows, pool.Query(ctx, "SHOW " + std::string(name)));
  if (rows.empty()) return Unexpected(errors::Errorf("runtime parameter {} not found", name));
  return rows[0].Get<std::string>(0);
}

Result<std::string> collation(const Context& ctx, const Pool& pool, std::string_view parameter) {
  auto shown = runtimeParameter(ctx, pool, parameter);
  // Only the "unrecognized parameter" state leads on to the catalog query. A success or any other
  // failure, such as a lost connection, is returned as it is.
  if (shown || SQLState(shown.error()) != kUndefinedObject) return shown;
  VORERERO_TRY(auto row, pool.QueryRow(ctx, "SELECT datcollate FROM pg_database WHERE datname = current_database()"));
  return row.Get<std::string>(0);
}

}  // namespace

Error CheckLocale(const Context& ctx, const Pool& pool, std::string_view collate_parameter) {
  VORERERO_TRY(std::string collate, collation(ctx, pool, collate_parameter));
  // The match is exact: "C.UTF-8" or "POSIX" is refused too.
  if (collate != "C") return errors::New("Vorerero requires a database initialised with the \"C\" locale");
  VORERERO_TRY(std::string encoding, runtimeParameter(ctx, pool, "SERVER_ENCODING"));
  if (encoding != "UTF8") return errors::New("Vorerero requires a database initialised with \"UTF8\" encoding");
  return {};
}

}  // namespace vorerero::pdb::detail
