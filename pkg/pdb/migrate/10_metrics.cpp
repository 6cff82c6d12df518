/*
 * Creates one table holding at most one metrics row per backend, enforced by the unique
 * backend_id, and one that can log many errors per backend; Down drops both.
 */
#include <fmt/format.h>

#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

namespace {

Error Up(Tx& tx) {
  return ExecAll(
      tx, {
              "CREATE TABLE metrics_snapshots ("
              "backend_id UUID NOT NULL UNIQUE, backend_errors BIGINT NOT NULL, backend_down_errors BIGINT NOT NULL, "
              "data_in BIGINT NOT NULL, data_out BIGINT NOT NULL, time TIMESTAMP NOT NULL)",
              "CREATE TABLE backend_errors ("
              "id UUID NOT NULL PRIMARY KEY, backend_id UUID NOT NULL, request_id TEXT, error TEXT NOT NULL, "
              "code SMALLINT NOT NULL, down BOOL NOT NULL, reported_at TIMESTAMP NOT NULL, resolved_at TIMESTAMP)",
          });
}

Error Down(Tx& tx) {
  fmt::print("dropping tables...\n");
  // IF EXISTS lets this succeed even when one of the tables is already gone.
  return ExecAll(tx, {"DROP TABLE IF EXISTS metrics_snapshots", "DROP TABLE IF EXISTS backend_errors"});
}

}  // namespace

Migration M10Metrics() { return {10, "metrics", Up, Down}; }

}  // namespace vorerero::pdb::migrate
