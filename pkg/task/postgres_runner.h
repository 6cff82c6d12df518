#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/pdb/db.h"
#include "pkg/task/runner.h"

namespace vorerero::task {

// The process's runner named after the host. Until the task queue exists it
// keeps scheduled tasks in memory and runs none.
Result<std::shared_ptr<Runner>> NewPostgresRunner(const Context& ctx, pdb::DB db, std::string name);

}  // namespace vorerero::task
