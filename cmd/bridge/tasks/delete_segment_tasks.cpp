// Placeholder Run bodies of the segment and segment-instance deletions.
#include "cmd/bridge/tasks/catalogue.h"

namespace vorerero::bridge::tasks {

task::Result DeleteSegmentTask::Run(const Context&, task::Runner&) { return {.Err = errors::New("not built")}; }

task::Result DeleteSegmentInstanceTask::Run(const Context&, task::Runner&) {
  return {.Err = errors::New("not built")};
}

}  // namespace vorerero::bridge::tasks
