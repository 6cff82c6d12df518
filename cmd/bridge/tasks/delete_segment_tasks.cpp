// The deletion of a condemned segment with all its instances, and of one
// instance of a segment that keeps another live copy.
#include <memory>

#include "cmd/bridge/tasks/catalogue.h"
#include "cmd/bridge/tasks/instance_data.h"
#include "cmd/bridge/tasks/run_shape.h"
#include "cmd/bridge/tasks/services.h"
#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/task/runner.h"

namespace vorerero::bridge::tasks {

namespace {

const Error errSegmentNotTombstoned = errors::New("segment tombstone value must be true before deletion can occur");

// A copy that was under way when the segment was condemned may record its
// instance after the instances were loaded: the segment's deletion then
// takes that one too, within the run, rather than a minute later.
constexpr int kSegmentDeletionRounds = 3;

task::RunResult deleteSegment(DeleteSegmentTask& t, const Context& ctx, Logger& log) {
  auto reg = requireRegistry();
  if (!reg) return t.scheduleRetry(log, reg.error());
  const auto s = services();
  Error left;
  for (int round = 0; round < kSegmentDeletionRounds; ++round) {
    auto segment = (*reg)->SegmentByID(ctx, t.SegmentID);
    if (!segment) {
      // Only a segment that is gone ends the task: a passing database failure
      // must not leave its instances stored for ever.
      if (errors::Is(segment.error(), objectregistry::ErrSegmentNotFound)) return {.Err = segment.error()};
      return t.scheduleRetry(log, segment.error());
    }
    if (!segment->Tombstone) return {.Err = errSegmentNotTombstoned};
    for (const auto& instance : segment->Instances) {
      if (Error err = removeInstanceData(ctx, *s->routing, instance, t.RetryCounter, log)) {
        return t.scheduleRetry(log, err);
      }
      if (Error err = (*reg)->DeleteSegmentInstance(ctx, instance);
          err && !errors::Is(err, objectregistry::ErrSegmentInstanceNotFound)) {
        return t.scheduleRetry(log, err);
      }
    }
    left = (*reg)->DeleteSegment(ctx, *segment);
    if (!errors::Is(left, objectregistry::ErrSegmentHasInstances)) break;
  }
  if (left) return t.scheduleRetry(log, left);
  return {};
}

// Tombstones the instance under its segment's lock (refused for the last
// live copy), removes its bytes, then its rows.
Error deleteSegmentInstance(const Context& ctx, const DeleteSegmentInstanceTask& t, Logger& log) {
  VORERERO_TRY(auto reg, requireRegistry());
  auto marked = reg->SegmentInstanceForDeletion(ctx, t.SegmentInstanceID);
  VORERERO_RETURN_IF_ERROR(marked.Err);
  VORERERO_RETURN_IF_ERROR(removeInstanceData(ctx, *services()->routing, marked.Value, t.RetryCounter, log));
  return reg->DeleteSegmentInstance(ctx, marked.Value);
}

}  // namespace

task::RunResult DeleteSegmentTask::Run(const Context& ctx, task::Runner& runner) {
  std::shared_ptr<Logger> log = taskLogger(runner);
  return recoverFault([&] { return deleteSegment(*this, ctx, *log); },
                      [&](const Error& fault) { return scheduleRetry(*log, fault); });
}

task::RunResult DeleteSegmentInstanceTask::Run(const Context& ctx, task::Runner& runner) {
  std::shared_ptr<Logger> log = taskLogger(runner);
  Error err = deleteSegmentInstance(ctx, *this, *log);
  if (!err || errors::Is(err, objectregistry::ErrSegmentInstanceNotFound)) return {};
  return scheduleRetry(*log, err);
}

}  // namespace vorerero::bridge::tasks
