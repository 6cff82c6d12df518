#include "pkg/pdb/connect.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "pkg/pdb/dsn.h"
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

// The text of a server run-time parameter. name is one of the package's
// constants, never outside input (SHOW takes no bound parameter).
Result<std::string> runtimeParameter(const Context& ctx, const Pool& pool, std::string_view name) {
  auto rows = pool.Query(ctx, "SHOW " + std::string(name));
  if (!rows) return Unexpected(rows.error());
  if (rows->empty()) return Unexpected(errors::Errorf("runtime parameter {} not found", name));
  return (*rows)[0].Get<std::string>(0);
}

int Cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace

bool QueryLogEnabled() {
  const char* v = std::getenv("VORERERO_DEBUG");
  return v && std::string_view(v) == "1";
}

std::shared_ptr<QueryHook> NewQueryLogger(std::shared_ptr<Logger> logger) {
  return std::make_shared<queryLogger>(std::move(logger));
}

Result<DB> Connect(const Context& ctx, std::string_view dsn, std::shared_ptr<Logger> logger, bool debug) {
  auto parsed = ParseDSN(dsn);
  if (!parsed) return Unexpected(parsed.error());
  Pool main(PoolConfig{.Params = parsed->ConnParams(), .MaxConns = 10 * Cores()});

  auto collation = runtimeParameter(ctx, main, "LC_COLLATE");
  if (!collation) return Unexpected(collation.error());
  if (*collation != "C") return Unexpected(errors::New("Vorerero requires a database initialised with the \"C\" locale"));
  auto encoding = runtimeParameter(ctx, main, "SERVER_ENCODING");
  if (!encoding) return Unexpected(encoding.error());
  if (*encoding != "UTF8") return Unexpected(errors::New("Vorerero requires a database initialised with \"UTF8\" encoding"));

  if (Error err = migrate::Run(ctx, main, logger)) return Unexpected(err);

  if (debug) main.AddQueryHook(NewQueryLogger(logger));

  Pool xpg(PoolConfig{.Params = parsed->ConnParams(), .MaxConns = std::max(4, Cores())});
  auto probe = xpg.Query(ctx, "SELECT schemaname FROM pg_tables LIMIT 1");
  if (!probe) return Unexpected(probe.error());

  auto flavor = DetectFlavor(ctx, main);
  if (!flavor) return Unexpected(errors::Errorf("failed to determine database flavor: {}", flavor.error()));
  return DB(main, *flavor, xpg);
}

}  // namespace vorerero::pdb
