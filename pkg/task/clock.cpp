#include "pkg/task/clock.h"

namespace vorerero::task {

namespace {

class contextTimer final : public Timer {
 public:
  contextTimer(TimePoint t, std::function<void()> fn) {
    // Contexts keep their deadlines on the monotonic clock.
    const auto left = t - std::chrono::system_clock::now();
    auto [ctx, cancel] = Context::WithDeadline(
        Context::Background(),
        Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(left));
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    // Only the deadline fires it: cancellation is how the timer is dropped.
    reg_ = ctx_.OnDone([this, fn = std::move(fn)] {
      if (errors::Is(ctx_.Err(), ErrDeadlineExceeded)) fn();
    });
  }
  ~contextTimer() override {
    reg_.Reset();  // waits for a callback that is running
    cancel_();
  }

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  OnDoneRegistration reg_;
};

class systemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Timer> AfterFunc(TimePoint t, std::function<void()> fn) override {
    return std::make_unique<contextTimer>(t, std::move(fn));
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<systemClock>();
  return clock;
}

}  // namespace vorerero::task
