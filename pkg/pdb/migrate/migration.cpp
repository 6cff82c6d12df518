/*
 * Turns plain lists of SQL into migration steps: one shared loop runs them in the caller's
 * transaction and stops at the first error.
 */
#include "pkg/pdb/migrate/migration.h"

namespace vorerero::pdb::migrate {

namespace {

template <class Statements>
Error execEach(Tx& tx, const Statements& statements) {
  for (std::string_view s : statements) {
    if (auto r = tx.Exec(s); !r) return r.error();
  }
  return {};
}

}  // namespace

Error ExecAll(Tx& tx, std::initializer_list<std::string_view> statements) { return execEach(tx, statements); }

Migration StatementsMigration(int64_t version, std::string name, std::vector<std::string> up, Step down) {
  // The step owns its statements and can outlive this call.
  Step step = [statements = std::move(up)](Tx& tx) { return execEach(tx, statements); };
  return {version, std::move(name), std::move(step), std::move(down)};
}

Error NoOp(Tx&) { return {}; }

}  // namespace vorerero::pdb::migrate
