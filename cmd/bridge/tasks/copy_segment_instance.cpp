#include "cmd/bridge/tasks/catalogue.h"

namespace vorerero::bridge::tasks {

task::Result CopySegmentInstanceTask::Run(const Context&, task::Runner&) { return {.Err = errors::New("not built")}; }

}  // namespace vorerero::bridge::tasks
