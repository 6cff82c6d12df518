/*
 * Lets a test set expectations on Schedule and Cancel calls without running any task.
 */
#pragma once

#include <gmock/gmock.h>

#include "pkg/task/runner.h"

namespace vorerero::task::testing {

class MockRunner : public Runner {
 public:
  MOCK_METHOD(Error, Schedule, (const Context& ctx, Task t), (override));
  MOCK_METHOD(void, Cancel, (), (override));
};

}  // namespace vorerero::task::testing
