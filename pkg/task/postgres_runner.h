#pragma once

#include <memory>
#include <string>

#include "pkg/pdb/db.h"
#include "pkg/task/pg_storage.h"
#include "pkg/task/runner.h"

namespace vorerero::task {

// The process's runner over the task tables of db.
Result<NewRunnerResult> NewPostgresRunner(const Context& ctx, std::shared_ptr<TypeRegistry> registry, pdb::DB db,
                                          std::string name, LoggerFunc logger,
                                          const std::shared_ptr<Clock>& clock = SystemClock(), RunnerTimes times = {});

}  // namespace vorerero::task
