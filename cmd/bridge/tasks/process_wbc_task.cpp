// Placeholder Run body of the write-back cache processing.
#include "cmd/bridge/tasks/catalogue.h"

namespace vorerero::bridge::tasks {

task::Result ProcessWriteBackCacheObjectTask::Run(const Context&, task::Runner&) {
  return {.Err = errors::New("not built")};
}

}  // namespace vorerero::bridge::tasks
