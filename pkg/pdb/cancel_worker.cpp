#include "pkg/pdb/cancel_worker.h"

#include <libpq-fe.h>

#include <deque>
#include <thread>

namespace vorerero::pdb::detail {

// The queue of slots to cancel and its threads. Never destroyed: a process
// that exits must not wait for a cancel stuck on an unreachable server.
class CancelWorker {
 public:
  static CancelWorker& Get() {
    static CancelWorker* worker = new CancelWorker();
    return *worker;
  }

  void Push(std::shared_ptr<CancelSlot> slot) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(slot));
    }
    ready_.notify_one();
  }

 private:
  // Two threads, so that one cancel stuck on a server that does not answer
  // does not hold up the cancels of every other connection.
  static constexpr int kThreads = 2;

  CancelWorker() {
    for (int i = 0; i < kThreads; ++i) std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    for (;;) {
      std::shared_ptr<CancelSlot> slot;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        slot = std::move(queue_.front());
        queue_.pop_front();
      }
      slot->Send();
    }
  }

  std::mutex mu_;  // guards queue_
  std::condition_variable ready_;
  std::deque<std::shared_ptr<CancelSlot>> queue_;
};

CancelSlot::~CancelSlot() {
  if (cancel_) PQfreeCancel(cancel_);
}

void CancelSlot::Arm() {
  std::lock_guard lock(mu_);
  armed_ = ++last_;
}

bool CancelSlot::Disarm(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  armed_ = 0;
  requested_ = 0;
  return sent_.wait_until(lock, until, [&] { return !sending_; });
}

void CancelSlot::Request() {
  {
    std::lock_guard lock(mu_);
    if (!cancel_ || armed_ == 0) return;
    requested_ = armed_;
    if (queued_) return;
    queued_ = true;
  }
  CancelWorker::Get().Push(shared_from_this());
}

void CancelSlot::Send() {
  {
    std::lock_guard lock(mu_);
    queued_ = false;
    if (requested_ == 0 || requested_ != armed_) return;
    requested_ = 0;
    sending_ = true;
  }
  char buf[256];
  // A cancel that fails leaves the statement to end on its own; the caller
  // still gets its context's error once it does.
  (void)PQcancel(cancel_, buf, sizeof buf);
  {
    std::lock_guard lock(mu_);
    sending_ = false;
  }
  sent_.notify_all();
}

}  // namespace vorerero::pdb::detail
