/*
 * Start-up runs from the DSN and the environment to a DB handle, and the first step that fails
 * ends it. A short-lived pool checks the locale and migrates; only then are the main and second
 * pools made, both with the statement and idle timeouts. The query hook goes on the main pool
 * alone, and the flavor is detected through that pool.
 */
#include "pkg/pdb/connect.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "pkg/base/duration.h"
#include "pkg/pdb/dsn.h"
#include "pkg/pdb/locale_check.h"
#include "pkg/pdb/migrate/runner.h"

namespace vorerero::pdb {

namespace {

class queryLogger final : public QueryHook {
 public:
  explicit queryLogger(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
  void BeforeQuery(const QueryEvent&) override {}
  // Only the statement: the values may be passwords or sealed secrets.
  void AfterQuery(const QueryEvent& event) override {
    if (logger_) logger_->Debug("SQL", {{"query", std::string(event.Query)}});
  }

 private:
  std::shared_ptr<Logger> logger_;
};

// hardware_concurrency() may return 0 when the count is unknown; the floor of 1 keeps the pool
// sizes above zero.
int Cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// A duration from the environment ("10s", "500ms", "0" for none), else
// fallback.
Result<std::chrono::milliseconds> durationFromEnv(const char* name, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  std::optional<std::chrono::nanoseconds> d = ParseDuration(text);
  // A malformed or negative value is an error instead of the fallback, so a mistyped bound stops
  // the start-up.
  if (!d || d->count() < 0) return Unexpected(errors::Errorf("{} is not a duration: \"{}\"", name, text));
  // Rounds up because 0 means no bound: "500us" becomes 1 ms, where truncation would turn the
  // timeout off.
  return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

}  // namespace

bool QueryLogEnabled() {
  const char* v = std::getenv("VORERERO_DEBUG");
  return v && std::string_view(v) == "1";
}

std::shared_ptr<QueryHook> NewQueryLogger(std::shared_ptr<Logger> logger) {
  return std::make_shared<queryLogger>(std::move(logger));
}

Result<DB> Connect(const Context& ctx, std::string_view dsn, const std::shared_ptr<Logger>& logger, bool debug) {
  VORERERO_TRY(const DSN parsed, ParseDSN(dsn));
  // Both timeouts are read before a pool exists, so a bad value fails with the database untouched.
  VORERERO_TRY(const auto statement_timeout,
               durationFromEnv("VORERERO_DB_STATEMENT_TIMEOUT", kDefaultStatementTimeout));
  VORERERO_TRY(const auto idle_timeout,
               durationFromEnv("VORERERO_DB_IDLE_IN_TRANSACTION_TIMEOUT", kDefaultIdleInTransactionTimeout));

  {
    // A migration may take long, and waits for another process's under
    // the advisory lock: its own short-lived pool has no statement bound.
    Pool setup(PoolConfig{.Params = parsed.ConnParams(),
                          .MaxConns = 2,
                          .StatementTimeout = std::chrono::milliseconds(0),
                          .IdleInTransactionTimeout = std::chrono::milliseconds(0)});
    // Checked before the migrations, so a database with the wrong locale is refused without a
    // schema being written to it.
    VORERERO_RETURN_IF_ERROR(detail::CheckLocale(ctx, setup));
    VORERERO_RETURN_IF_ERROR(migrate::Run(ctx, setup, logger));
    setup.Close();
  }
  // With 8 cores this pool may hold 80 connections and the second one 8; with 2 cores, 20 and 4.
  Pool main(PoolConfig{.Params = parsed.ConnParams(),
                       .MaxConns = 10 * Cores(),
                       .StatementTimeout = statement_timeout,
                       .IdleInTransactionTimeout = idle_timeout});

  if (debug) main.AddQueryHook(NewQueryLogger(logger));

  Pool xpg(PoolConfig{.Params = parsed.ConnParams(),
                      .MaxConns = std::max(4, Cores()),
                      .StatementTimeout = statement_timeout,
                      .IdleInTransactionTimeout = idle_timeout});
  // Sends one cheap statement so that a second pool that can't serve queries fails here and not at
  // its first user.
  VORERERO_RETURN_IF_ERROR(xpg.Query(ctx, "SELECT schemaname FROM pg_tables LIMIT 1"));

  auto flavor = DetectFlavor(ctx, main);
  if (!flavor) return Unexpected(errors::Errorf("failed to determine database flavor: {}", flavor.error()));
  return DB(main, *flavor, xpg);
}

}  // namespace vorerero::pdb
