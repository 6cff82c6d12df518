/*
 * Tells the two server flavors apart with one catalog count, sent through a pool or a transaction
 * and judged by one shared helper.
 */
#include "pkg/pdb/db.h"

namespace vorerero::pdb {

std::string_view FlavorName(Flavor f) { return f == Flavor::kCockroachDB ? "cockroachdb" : "postgres"; }

namespace {

// count(*) returns a row even when no table matches, so PostgreSQL answers 0 rather than an empty
// result.
constexpr std::string_view kCountCockroachSchema = "SELECT count(*) FROM pg_tables WHERE schemaname='crdb_internal'";

Result<Flavor> flavorOf(const Result<Row>& row) {
  VORERERO_RETURN_IF_ERROR(row);
  VORERERO_TRY(int64_t n, row->Get<int64_t>(0));
  return n > 0 ? Flavor::kCockroachDB : Flavor::kPostgres;
}

}  // namespace

Result<Flavor> DetectFlavor(const Context& ctx, const Pool& pool) {
  return flavorOf(pool.QueryRow(ctx, kCountCockroachSchema));
}

Result<Flavor> DetectFlavor(Tx& tx) { return flavorOf(tx.QueryRow(kCountCockroachSchema)); }

}  // namespace vorerero::pdb
