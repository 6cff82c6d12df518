// NotificationListener: the receive side of a listening call. Two tasks
// stand behind it: the listener, which keeps a GET open on a server that
// streams bucket events as JSON lines and connects again when a stream
// ends, and its retry timer, which paces the connections with exponential
// back-off and full jitter.
//
// The listener hands over one Info at a time (a one-slot channel) and
// waits for the consumer. Ending the caller's context, Stop, or destroying
// the listener ends both tasks at once: a delivery, a request, a stream
// read and the timer's sleep all wake on it, and Stop waits for them, so no
// task outlives the listener or touches a client that is gone.
//
// Thread safety: Recv may be called from any one thread at a time; Stop
// and the destructor from the owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"
#include "s3client/client.h"
#include "s3client/pkg/notification/notification.h"

namespace s3client {

class NotificationListener {
 public:
  NotificationListener() = default;
  ~NotificationListener() { Stop(); }
  NotificationListener(const NotificationListener&) = delete;
  NotificationListener& operator=(const NotificationListener&) = delete;

  // The next Info; nullopt once the listener has ended and everything it
  // sent was read, or when ctx ends first.
  std::optional<notification::Info> Recv(const Context& ctx = Context::Background()) { return events_->Recv(ctx); }
  // Ends both tasks and waits for them. Idempotent.
  void Stop();

 private:
  friend struct listenerStarter;
  std::shared_ptr<vorerero::Chan<notification::Info>> events_ = std::make_shared<vorerero::Chan<notification::Info>>(1);
  vorerero::CancelFunc cancel_;
  std::jthread task_;
};

// --- package-internal: the retry timer and the listener's settings ---

// Sleeps d, or less when done ends first.
using retrySleeper = std::function<void(const Context& done, std::chrono::nanoseconds d)>;

// The delay before attempt n: unit * 2^min(n, 30), at most cap, less a
// random share of up to jitter (clamped to [0, 1]) of it.
std::chrono::nanoseconds retryDelay(int64_t attempt, std::chrono::nanoseconds unit, std::chrono::nanoseconds cap,
                                    double jitter, lockedRandSource& random);

// Offers attempt numbers 0, 1, ... on an unbuffered channel, each one delay
// after the previous was taken, until done ends; then closes the channel.
struct retryTimer {
  std::shared_ptr<vorerero::Chan<int64_t>> attempts;
  std::jthread task;
};
retryTimer newRetryTimerContinous(std::chrono::nanoseconds unit, std::chrono::nanoseconds cap, double jitter,
                                  const Context& done, lockedRandSource& random, retrySleeper sleep = nullptr);

struct listenSettings {
  std::chrono::nanoseconds unit = std::chrono::seconds(1);
  std::chrono::nanoseconds cap = std::chrono::seconds(30);
  double jitter = 1.0;
  retrySleeper sleep;  // null: sleep on the clock
};

std::unique_ptr<NotificationListener> listenBucketNotification(const Client& c, const Context& ctx,
                                                               const std::string& bucket, const std::string& prefix,
                                                               const std::string& suffix,
                                                               const std::vector<std::string>& events,
                                                               const listenSettings& settings);

}  // namespace s3client
