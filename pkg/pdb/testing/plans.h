// The plans PostgreSQL makes for a statement, for tests that keep a
// statement's access path fixed whatever the statistics say.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/pdb/pool.h"

namespace vorerero::pdb::testing {

// The scans of a plan, in plan order, each as "Seq Scan on tasks", "Index
// Scan using tasks_pkey on tasks" or "Bitmap Index Scan using
// tasks_runner_id".
struct PlanScans {
  std::vector<std::string> Custom;   // planned for the values given
  std::vector<std::string> Generic;  // the plan a prepared statement may switch to
};

// The scans of sql (a statement with $n parameters, as the code sends it)
// run with args, one SQL expression per parameter. Nothing is executed:
// both plans come from EXPLAIN EXECUTE of the statement prepared in a
// transaction that is rolled back.
Result<PlanScans> ScansOf(const Context& ctx, const Pool& pool, std::string_view sql,
                          const std::vector<std::string>& args);

// Whether a scan of scans contains part ("Seq Scan on tasks", or just
// "tasks_runner_id").
bool AnyScan(const std::vector<std::string>& scans, std::string_view part);

}  // namespace vorerero::pdb::testing
