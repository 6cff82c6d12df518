/*
 * Brings a database from its recorded schema version to a wanted one. RunMigrations takes a
 * session lock where the server is PostgreSQL, makes sure the version table exists and hands the
 * list to Apply, which walks it in ascending order. Each pending step shares one transaction with
 * the insert of its version row, so schema and record move together. The newest row by id is the
 * current version, and OpenMigrationTx reads it again for every transaction it opens.
 */
#include "pkg/pdb/migrate/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "pkg/base/sync.h"
#include "pkg/pdb/db.h"
#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

namespace {

// Key of the advisory lock that serialises migration runs on one database.
constexpr int64_t kMigrationLockKey = 0x766f726572657230;  // "vorerer0"

constexpr std::string_view kCountVersionTable =
    "SELECT count(*) FROM pg_tables WHERE schemaname='public' AND tablename='vorerero_migrations'";

Result<int64_t> Count(const Context& ctx, const Pool& db, std::string_view sql) {
  VORERERO_TRY(auto row, db.QueryRow(ctx, sql));
  return row.Get<int64_t>(0);
}

constexpr std::string_view kReadVersion = "SELECT version FROM public.vorerero_migrations ORDER BY id DESC LIMIT 1";

// The newest recorded version, 0 for none.
Result<int64_t> VersionOf(Result<Rows> rows) {
  if (!rows) return Unexpected(rows.error());
  if (rows->empty()) return 0;
  return (*rows)[0].Get<int64_t>(0);
}

struct MigrationTx {
  Tx tx;
  int64_t version;
};

// Begins a migration transaction and reads the version under the table lock.
Result<MigrationTx> OpenMigrationTx(const Context& ctx, const Pool& db) {
  auto tx = db.Begin(ctx);
  if (!tx) return Unexpected(tx.error());
  // A refused setting must not stop the run, but a failed statement leaves a PostgreSQL
  // transaction unusable, so the work moves to a new one with the timeout unchanged.
  if (!tx->Exec("SET idle_in_transaction_session_timeout = 0")) {
    (void)tx->Rollback();  // a fresh transaction follows
    tx = db.Begin(ctx);
    if (!tx) return Unexpected(tx.error());
  }
  if (auto r = tx->Exec("LOCK TABLE public.vorerero_migrations"); !r) {
    // A server whose parser does not know LOCK goes on without the table lock; a failure of
    // another kind ends the run.
    if (r.error().Message().find("syntax error at or near \"lock\"") == std::string::npos) return Unexpected(r.error());
    (void)tx->Rollback();  // a fresh transaction follows
    tx = db.Begin(ctx);
    if (!tx) return Unexpected(tx.error());
  }
  VORERERO_TRY(auto v, VersionOf(tx->Query(kReadVersion)));
  return MigrationTx{std::move(*tx), v};
}

struct Versions {
  int64_t before = 0;
  int64_t after = 0;
};

Result<Versions> Apply(const Context& ctx, const Pool& db, std::span<const Migration> list,
                       std::optional<int64_t> up_to) {
  std::vector<const Migration*> sorted;
  std::set<int64_t> seen;
  for (const Migration& m : list) {
    // Checked before a transaction opens: the second of two equal versions would otherwise be
    // skipped silently as already recorded.
    if (!seen.insert(m.Version).second)
      return Unexpected(errors::Errorf("multiple migrations with version={}", m.Version));
    sorted.push_back(&m);
  }
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->Version < b->Version; });

  VORERERO_TRY(auto exists, Count(ctx, db, kCountVersionTable));
  if (exists != 1) return Unexpected(errors::Errorf("table {:?} does not exists; did you run init?", kVersionTable));

  VORERERO_TRY(auto first, OpenMigrationTx(ctx, db));
  Versions v{.before = first.version, .after = first.version};
  std::optional<MigrationTx> open(std::move(first));
  for (const Migration* m : sorted) {
    if (up_to && m->Version > *up_to) break;
    if (!open) {
      VORERERO_TRY(auto next, OpenMigrationTx(ctx, db));
      open.emplace(std::move(next));
    }
    // With 2 recorded and a list of 1, 2, 5, the first two are skipped and 5 runs in the same,
    // still open transaction.
    if (open->version >= m->Version) continue;
    if (m->Up) {
      if (Error err = m->Up(open->tx)) return Unexpected(err);
    }
    // Recorded even when Up is empty, so such a number counts as applied.
    if (auto r = open->tx.Exec("INSERT INTO public.vorerero_migrations (version, created_at) VALUES ($1, now())",
                               m->Version);
        !r)
      return Unexpected(r.error());
    if (Error err = open->tx.Commit()) return Unexpected(err);
    // The next step begins its own transaction, which rereads the version and so sees rows another
    // run has added.
    open.reset();
    v.after = m->Version;
  }
  // Left over when no step ran after it was opened; committing releases the table lock.
  if (open) {
    if (Error err = open->tx.Commit()) return Unexpected(err);
  }
  return v;
}

}  // namespace

const std::vector<Migration>& Migrations() {
  // Gaps in the numbers are fine, as between M02 and M04: the runner only compares versions.
  static const std::vector<Migration> list = {
      M01Objectregistry(),
      M02Task(),
      M04Edp(),
      M05Objectregistry1171(),
      M06Syncjobs(),
      M07Conf(),
      M08ObjectregistryConf(),
      M09Iam(),
      M10Metrics(),
      M11TarnelCache(),
      M12SecretsEncryption(),
      M13Tasks1365(),
      M14PolicyResource(),
      M15Lifecycles(),
      M16RunnerCreatedAt(),
      M17DeleteObjectUpdate(),
      M18ObjectSegmentsSegmentID(),
      M19Checksums(),
      M20ConfigVersion(),
      M21ConfigChanges(),
      M22StoredKeyIndexes(),
      M23BackendErrorsIndex(),
      M24ConfigChangeNotify(),
  };
  return list;
}

Error Run(const Context& ctx, const Pool& db, const std::shared_ptr<Logger>& logger) {
  return RunMigrations(ctx, db, logger, Migrations());
}

Error RunMigrations(const Context& ctx, const Pool& db, const std::shared_ptr<Logger>& logger,
                    std::span<const Migration> migrations, std::optional<int64_t> up_to) {
  VORERERO_TRY(auto flavor, DetectFlavor(ctx, db));
  // The lock lives on its own session for the whole run; it ends with the
  // session if the process dies.
  std::optional<Conn> lock;
  if (flavor == Flavor::kPostgres) {
    VORERERO_TRY(auto conn, db.Acquire(ctx));
    if (auto r = conn.Exec(ctx, "SELECT pg_advisory_lock($1)", kMigrationLockKey); !r) return r.error();
    lock.emplace(std::move(conn));
  }
  // Unlocks on every way out. Being declared after lock, it runs before the connection is let go,
  // and the background context keeps a cancelled ctx from stopping the unlock.
  ScopeGuard unlock([&] {
    if (lock) (void)lock->Exec(Context::Background(), "SELECT pg_advisory_unlock($1)", kMigrationLockKey);
  });

  VORERERO_TRY(auto exists, Count(ctx, db, kCountVersionTable));
  if (exists == 0) {
    if (auto r = db.Exec(ctx,
                         "CREATE TABLE IF NOT EXISTS public.vorerero_migrations "
                         "(id serial, version bigint, created_at timestamptz)");
        !r)
      return r.error();
    if (logger) logger->Info("initialized the database", {});
  }
  VORERERO_TRY(auto versions, Apply(ctx, db, migrations, up_to));
  if (versions.before != versions.after && logger) {
    logger->Info("migrated the database", {{"oldVersion", versions.before}, {"newVersion", versions.after}});
  }
  return {};
}

// Creates nothing, so a database without the version table gives the query's error, not 0.
Result<int64_t> CurrentVersion(const Context& ctx, const Pool& db) { return VersionOf(db.Query(ctx, kReadVersion)); }

}  // namespace vorerero::pdb::migrate
