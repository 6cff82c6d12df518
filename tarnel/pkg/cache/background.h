// The client's background work: the node calls of every read and the shard
// streams they open, which the reconstruction's detached workers go on
// holding after Read returns. A stream calls into its node's connection
// until it is destroyed, so the client ends all of it, and waits for it,
// before its nodes go.
#pragma once

#include <memory>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/sync.h"

namespace tarnel::cache::detail {

// Thread safety: all operations are safe from any thread.
class Background {
 public:
  Background() { std::tie(life_, end_) = vorerero::Context::WithCancel(vorerero::Context::Background()); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { End(); }

  // Held by one piece of work while it runs (copies share it); the work
  // counts as ended when the last copy goes.
  std::shared_ptr<const void> Enter() {
    running_->Add();
    return std::shared_ptr<const void>(nullptr, [running = running_](const void*) { running->Done(); });
  }

  // A context that ends with ctx or with the client. The link to the
  // client goes with the last copy of the cancel function.
  std::pair<vorerero::Context, vorerero::CancelFunc> Bind(const vorerero::Context& ctx) const {
    auto [bound, cancel] = vorerero::Context::WithCancel(ctx);
    auto link = std::make_shared<vorerero::OnDoneRegistration>(life_.OnDone(cancel));
    return {bound, [cancel = cancel, link = std::move(link)] { cancel(); }};
  }

  // Cancels every piece of work and waits until the last has ended. Work
  // entered afterwards starts cancelled.
  void End() {
    end_();
    running_->Wait();
  }

 private:
  vorerero::Context life_ = vorerero::Context::Background();
  vorerero::CancelFunc end_;
  // Shared with the work, which marks its end after the client may be gone.
  std::shared_ptr<vorerero::WaitGroup> running_ = std::make_shared<vorerero::WaitGroup>();
};

}  // namespace tarnel::cache::detail
