// QueryHook: observes every statement run through a Pool.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/pdb/param.h"

namespace vorerero::pdb {

struct QueryEvent {
  const Context& Ctx;
  std::string_view Query;               // the statement text, with $n placeholders
  std::span<const Param> Params;        // bound values: may hold secrets, never log them
  Error Err;                            // AfterQuery only: the statement's failure
  std::chrono::nanoseconds Elapsed{0};  // AfterQuery only
};

// Hooks are called on the thread that runs the statement, before and after
// it. Implementations must be thread-safe and must not block.
class QueryHook {
 public:
  virtual ~QueryHook() = default;
  virtual void BeforeQuery(const QueryEvent& event) = 0;
  virtual void AfterQuery(const QueryEvent& event) = 0;
};

}  // namespace vorerero::pdb
