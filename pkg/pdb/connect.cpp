#include "pkg/pdb/connect.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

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

int Cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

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
  Pool main(PoolConfig{.Params = parsed.ConnParams(), .MaxConns = 10 * Cores()});

  VORERERO_RETURN_IF_ERROR(detail::CheckLocale(ctx, main));
  VORERERO_RETURN_IF_ERROR(migrate::Run(ctx, main, logger));

  if (debug) main.AddQueryHook(NewQueryLogger(logger));

  Pool xpg(PoolConfig{.Params = parsed.ConnParams(), .MaxConns = std::max(4, Cores())});
  VORERERO_RETURN_IF_ERROR(xpg.Query(ctx, "SELECT schemaname FROM pg_tables LIMIT 1"));

  auto flavor = DetectFlavor(ctx, main);
  if (!flavor) return Unexpected(errors::Errorf("failed to determine database flavor: {}", flavor.error()));
  return DB(main, *flavor, xpg);
}

}  // namespace vorerero::pdb
