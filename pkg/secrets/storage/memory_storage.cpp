// A secrets backend in this process's memory, with the listing of the
// database backend: tests run the typed accessors over it.
#include <map>
#include <mutex>
#include <set>

#include "pkg/secrets/storage/secrets.h"

namespace vorerero::secrets {

namespace {

// Holds values unsealed under their full paths. The map's order puts the keys below a prefix side
// by side, so List scans one range.
class memoryStorage final : public StorageBackend {
 public:
  Error Delete(const Context&, const std::string& path) override {
    std::lock_guard lock(mu_);
    values_.erase(path);
    return {};
  }

  Result<std::vector<std::string>> List(const Context&, const std::string& prefix) override {
    // The slash keeps "iam/userx/f" and the key "iam/user" itself out of a listing of "iam/user".
    const std::string under = prefix + "/";
    std::set<std::string> names;
    std::lock_guard lock(mu_);
    for (auto it = values_.lower_bound(under); it != values_.end() && it->first.starts_with(under); ++it) {
      std::string rest = it->first.substr(under.size());
      // Cuts after the first slash: "c/d" and "c/e" both become "c/", which the set keeps once,
      // while "a" stays whole.
      if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash + 1);
      names.insert(std::move(rest));
    }
    return std::vector<std::string>(names.begin(), names.end());
  }

  Result<std::optional<std::string>> Read(const Context&, const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(path);
    // A missing path is a success with an empty optional, distinct from a stored empty string.
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  Error Teardown() override { return {}; }

  Error Write(const Context&, const std::string& path, const std::string& value) override {
    std::lock_guard lock(mu_);
    values_[path] = value;
    return {};
  }

 private:
  std::mutex mu_;  // guards values_
  std::map<std::string, std::string> values_;
};

}  // namespace

std::shared_ptr<SecretsStorage> NewMemoryStorage(std::string id) {
  return std::make_shared<SecretsStorage>(std::move(id), std::make_shared<memoryStorage>());
}

}  // namespace vorerero::secrets
