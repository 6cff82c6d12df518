#include "pkg/lifecycle/store.h"

#include <map>
#include <mutex>

namespace vorerero::lifecycle {

const Error ErrNoLifecycle = errors::New("lifecycle configuration not found");

namespace {
class memoryStore final : public Store {
 public:
  Result<Config> GetBucketLifecycleConfiguration(const Context&, const UUID& b) override {
    std::lock_guard lock(mu_);
    auto it = rules_.find(b);
    if (it == rules_.end()) return Unexpected(ErrNoLifecycle);
    return it->second;
  }
  Error SetBucketLifecycleConfiguration(const Context&, const UUID& b, const Config& c) override {
    std::lock_guard lock(mu_);
    rules_[b] = c;
    return {};
  }
  Error DeleteBucketLifecycleConfiguration(const Context&, const UUID& b) override {
    std::lock_guard lock(mu_);
    rules_.erase(b);
    return {};
  }

 private:
  std::mutex mu_;  // guards rules_
  std::map<UUID, Config> rules_;
};
}  // namespace

std::shared_ptr<Store> NewMemoryStore() { return std::make_shared<memoryStore>(); }

}  // namespace vorerero::lifecycle
