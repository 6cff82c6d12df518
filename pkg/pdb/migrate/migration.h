// Migration: one numbered step of the schema, applied in its own
// transaction together with the record of its number.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/pdb/tx.h"

namespace vorerero::pdb::migrate {

using Step = std::function<Error(Tx&)>;

struct Migration {
  int64_t Version = 0;  // positive, unique in a list
  std::string Name;
  Step Up;
  Step Down;  // may be empty; the runner never moves a database down
};

// A migration whose up step runs a fixed list of statements.
Migration StatementsMigration(int64_t version, std::string name, std::vector<std::string> up, Step down = {});

// An empty step, for migrations that have a down step doing nothing.
Error NoOp(Tx& tx);

// Runs the statements one after another in tx; the first failure ends it.
Error ExecAll(Tx& tx, std::initializer_list<std::string_view> statements);

}  // namespace vorerero::pdb::migrate
