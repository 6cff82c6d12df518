/*
 * Runs the whitespace loop on its own thread until Receive sets stop_ under the mutex, wakes the
 * loop and joins it; the join puts the thread's last write before the unlocked read of
 * headerWritten_.
 */
#include "cmd/s3api/keep_alive.h"

#include "cmd/response/xml_writer.h"

namespace vorerero::cmd {

Error whiteSpaceWriter::Write(std::span<const char> data) {
  Error err = w_.Write(data);
  written = true;
  return err;
}

sendWhiteSpace::sendWhiteSpace(http::ResponseWriter& w, std::chrono::milliseconds interval)
    : w_(w), interval_(interval), task_([this] { run(); }) {}

bool sendWhiteSpace::Receive() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The destructor calls Receive again after an explicit call, when the thread is no longer
  // joinable.
  if (task_.joinable()) task_.join();
  return headerWritten_;
}

void sendWhiteSpace::run() {
  std::unique_lock lock(mu_);
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!cv_.wait_until(lock, next, [this] { return stop_; })) {
    next += interval_;
    // A client that went away is seen by the completion's own reply.
    if (!headerWritten_) {
      (void)w_.Write(xmlHeader);
      headerWritten_ = true;
    }
    (void)w_.Write(std::string_view(" "));
    (void)w_.Flush();
  }
}

}  // namespace vorerero::cmd
