#include "cmd/logger/background_writer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <vector>

#include "cmd/logger/output.h"
#include "pkg/console/console.h"

namespace vorerero::logger {

namespace {

// Past this much unwritten text a caller waits for the writer.
constexpr size_t kMaxPending = size_t{8} << 20;
// Once woken by a line, the thread lets a batch gather this long (or this
// much text) before it writes: a wake-up and a write per line cost a busy
// server more than its requests' own work.
constexpr auto kGather = std::chrono::milliseconds(5);
constexpr size_t kGatherBytes = size_t{64} << 10;

// Never destroyed: the exit-time flush may run after static destructors.
struct registry {
  std::mutex mu;  // guards writers
  std::vector<BackgroundWriter*> writers;
};
registry& writers() {
  static auto* r = new registry;
  return *r;
}

// A flush from the writer's own thread would wait for itself.
thread_local bool onWriterThread = false;

std::terminate_handler previousTerminate = nullptr;

// An uncaught exception ends the process without exit handlers: the lines
// before it go out first. Not from a writer's thread, nor while this
// thread holds the registry (a throw inside a flush).
[[noreturn]] void flushAndTerminate() {
  if (!onWriterThread) {
    std::unique_lock lock(writers().mu, std::try_to_lock);
    if (lock.owns_lock()) {
      for (BackgroundWriter* w : writers().writers) w->Flush();
    }
  }
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

}  // namespace

BackgroundWriter::BackgroundWriter(int fd) : fd_(fd) {
  static std::once_flag atExit;
  std::call_once(atExit, [] {
    std::atexit(FlushBackgroundWriters);
    // Console messages (start-up notices, "Exiting on signal", fatal
    // errors) share standard output and error with the console lines.
    console::SetBeforePrint(FlushBackgroundWriters);
    previousTerminate = std::set_terminate(flushAndTerminate);
  });
  thread_ = std::thread([this] {
    onWriterThread = true;
    loop();
  });
  std::lock_guard lock(writers().mu);
  writers().writers.push_back(this);
}

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard lock(writers().mu);
    auto& all = writers().writers;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void BackgroundWriter::Write(std::string_view line) {
  if (line.empty()) return;
  std::unique_lock lock(mu_);
  progress_.wait(lock, [&] { return pending_.size() < kMaxPending || stopping_; });
  pending_.append(line);
  handed_ += line.size();
  // A thread that is writing or gathering takes this line with its next
  // batch unasked; a gathering one is cut short by a full batch.
  const bool wake = idle_ || (gathering_ && pending_.size() >= kGatherBytes);
  idle_ = false;
  lock.unlock();
  if (wake) wake_.notify_one();
}

void BackgroundWriter::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = handed_;
  if (written_ >= target) return;
  flushTarget_ = std::max(flushTarget_, target);
  if (gathering_) wake_.notify_one();
  progress_.wait(lock, [&] { return written_ >= target; });
}

void BackgroundWriter::loop() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    if (pending_.empty()) {
      if (stopping_) return;
      idle_ = true;
      wake_.wait(lock, [&] { return !pending_.empty() || stopping_; });
      idle_ = false;
      gathering_ = true;
      wake_.wait_for(lock, kGather,
                     [&] { return stopping_ || pending_.size() >= kGatherBytes || flushTarget_ > written_; });
      gathering_ = false;
      continue;
    }
    batch.swap(pending_);
    lock.unlock();
    WriteAllTo(fd_, batch);
    lock.lock();
    written_ += batch.size();
    batch.clear();
    // A burst's buffer is not kept for ever.
    if (batch.capacity() > kMaxPending) std::string().swap(batch);
    progress_.notify_all();
  }
}

void FlushBackgroundWriters() {
  std::lock_guard lock(writers().mu);
  for (BackgroundWriter* w : writers().writers) w->Flush();
}

}  // namespace vorerero::logger
