#include "tarnel/pkg/tarnel/worker.h"

#include <atomic>
#include <thread>

namespace tarnel {
namespace {
std::atomic<int64_t> liveWorkers{0};
}

int64_t LiveWorkers() { return liveWorkers.load(); }

namespace detail {

void Go(std::function<void()> fn) {
  liveWorkers.fetch_add(1);
  std::thread([fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // captured state goes before the worker counts as ended
    liveWorkers.fetch_sub(1);
  }).detach();
}

}  // namespace detail
}  // namespace tarnel
