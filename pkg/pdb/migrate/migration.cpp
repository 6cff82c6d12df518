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

}  // namespace vorerero::pdb::migrate
