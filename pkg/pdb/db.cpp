#include "pkg/pdb/db.h"

namespace vorerero::pdb {

std::string_view FlavorName(Flavor f) { return f == Flavor::kCockroachDB ? "cockroachdb" : "postgres"; }

namespace {

constexpr std::string_view kCountCockroachSchema = "SELECT count(*) FROM pg_tables WHERE schemaname='crdb_internal'";

Result<Flavor> flavorOf(Result<Row> row) {
  if (!row) return Unexpected(row.error());
  auto n = row->Get<int64_t>(0);
  if (!n) return Unexpected(n.error());
  return *n > 0 ? Flavor::kCockroachDB : Flavor::kPostgres;
}

}  // namespace

Result<Flavor> DetectFlavor(const Context& ctx, const Pool& pool) {
  return flavorOf(pool.QueryRow(ctx, kCountCockroachSchema));
}

Result<Flavor> DetectFlavor(Tx& tx) { return flavorOf(tx.QueryRow(kCountCockroachSchema)); }

}  // namespace vorerero::pdb
