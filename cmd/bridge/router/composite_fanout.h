// The fan-out of the composite router: one task per upstream, all started
// at once on the coder's worker threads, one report each on a channel with
// room for every report, so that a task left running after its caller has
// returned never waits on anyone.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cmd/bridge/router/routing.h"
#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/sync.h"

namespace vorerero::bridge::router::composite {

// How a fan-out's outcome is decided.
enum class collectRule {
  firstFailure,  // the first failed report ends the collection
  allReports,    // every report is awaited; the last failure wins
};

// What a task reports: success with a value, or a failure.
template <class T>
struct report {
  size_t index = 0;
  Error err;
  T value{};
};

// Runs task(i) for every i < n on its own worker and ends with an exception
// escaping it logged with its stack (that task then reports nothing).
void startTasks(const Context& ctx, size_t n, std::function<void(size_t)> task, std::function<void()> afterAll);

// The values of every report, by task index; the collection rule's error,
// the context's error, or errInvalidNumberOfBackends when fewer than n
// reports came. after(i), when given, runs once task i has reported (or
// faulted), on its worker.
template <class T>
Result<std::vector<T>> fanOut(const Context& ctx, size_t n, collectRule rule, std::function<report<T>(size_t)> task,
                              std::function<void(size_t)> after = nullptr) {
  auto reports = std::make_shared<Chan<report<T>>>(n);
  startTasks(
      ctx, n,
      [reports, task = std::move(task), after = std::move(after)](size_t i) {
        ScopeGuard then([&] {
          if (after) after(i);
        });
        (void)reports->TrySend(task(i));
      },
      [reports] { reports->Close(); });
  std::vector<T> values(n);
  size_t count = 0;
  Error failure;
  for (;;) {
    std::optional<report<T>> r = reports->Recv(ctx);
    if (!r) {
      if (count != n && ctx.Done()) return Unexpected(ctx.Err());
      break;
    }
    ++count;
    if (r->err) {
      if (rule == collectRule::firstFailure) return Unexpected(r->err);
      failure = r->err;
    } else {
      values[r->index] = std::move(r->value);
    }
    // Every task has reported; what they do after it (closing a shard
    // stream) is no reason to wait.
    if (count == n) break;
  }
  if (count != n) return Unexpected(errInvalidNumberOfBackends);
  if (failure) return Unexpected(failure);
  return values;
}

}  // namespace vorerero::bridge::router::composite
