// Placeholder Run bodies of the retired bucket, retired backend and unused
// upstream bucket removals.
#include "cmd/bridge/tasks/catalogue.h"

namespace vorerero::bridge::tasks {

task::Result DeleteUnusedUpstreamBucketsTask::Run(const Context&, task::Runner&) {
  return {.Err = errors::New("not built")};
}

task::Result DeleteRetiredVirtualBucketTask::Run(const Context&, task::Runner&) {
  return {.Err = errors::New("not built")};
}

task::Result DeleteRetiredBackendTask::Run(const Context&, task::Runner&) {
  return {.Err = errors::New("not built")};
}

}  // namespace vorerero::bridge::tasks
