/*
 * Answers Scheduler calls through gMock; with no action set, Schedule returns an empty Error,
 * meaning success.
 */
#pragma once

#include <gmock/gmock.h>

#include "pkg/task/scheduler.h"

namespace vorerero::task::testing {

class MockScheduler : public Scheduler {
 public:
  MOCK_METHOD(Error, Schedule, (const Context& ctx, RetiredTask t), (override));
  MOCK_METHOD(void, Cancel, (), (override));
};

}  // namespace vorerero::task::testing
