/*
 * Wraps the database handle in Postgres task storage and hands it to NewRunner, whose result or
 * error comes back unchanged.
 */
#include "pkg/task/postgres_runner.h"

namespace vorerero::task {

Result<NewRunnerResult> NewPostgresRunner(const Context& ctx, std::shared_ptr<TypeRegistry> registry, pdb::DB db,
                                          std::string name, LoggerFunc logger, const std::shared_ptr<Clock>& clock,
                                          RunnerTimes times) {
  // The clock is copied, not moved, because storage and runner must share one time source.
  return NewRunner(ctx, std::move(registry), NewPostgresStorage(std::move(db), clock), std::move(name),
                   std::move(logger), clock, times);
}

}  // namespace vorerero::task
