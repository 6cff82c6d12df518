// The region sync engine as the configuration facade uses it. The engine
// itself arrives with the sync subsystem; until then no bucket has a job.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::synceng {

// "no job exists for the specified bucket"
extern const Error ErrNoJob;

// Thread safety: any thread.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Error RemoveJob(const Context& ctx, const std::string& bucket) = 0;
};

// An engine without jobs.
Engine& idleEngine();

}  // namespace vorerero::synceng
