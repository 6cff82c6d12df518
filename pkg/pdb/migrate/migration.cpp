#include "pkg/pdb/migrate/migration.h"

namespace vorerero::pdb::migrate {

Error ExecAll(Tx& tx, std::initializer_list<std::string_view> statements) {
  for (std::string_view s : statements) {
    if (auto r = tx.Exec(s); !r) return r.error();
  }
  return {};
}

Migration StatementsMigration(int64_t version, std::string name, std::vector<std::string> up, Step down) {
  Step step = [statements = std::move(up)](Tx& tx) -> Error {
    for (const std::string& s : statements) {
      if (auto r = tx.Exec(s); !r) return r.error();
    }
    return {};
  };
  return {version, std::move(name), std::move(step), std::move(down)};
}

Error NoOp(Tx&) { return {}; }

Result<bool> isCockroachDB(Tx& tx) {
  auto row = tx.QueryRow("SELECT count(*) FROM pg_tables WHERE schemaname='crdb_internal'");
  if (!row) return Unexpected(row.error());
  auto n = row->Get<int64_t>(0);
  if (!n) return Unexpected(n.error());
  return *n > 0;
}

}  // namespace vorerero::pdb::migrate
