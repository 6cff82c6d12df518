#include "pkg/secrets/storage/secrets.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace vorerero::secrets {

const Error ErrSecretNotFound = errors::New("secret not found");

namespace {

std::mutex registryMu;  // guards registry()
std::map<std::string, std::shared_ptr<SecretsStorage>>& registry() {
  static std::map<std::string, std::shared_ptr<SecretsStorage>> r;
  return r;
}

class memoryStorage final : public SecretsStorage {
 public:
  Result<BackendCreds> ReadBackendCreds(const Context&, const UUID& b) override { return find(creds_, b.String()); }
  Error WriteBackendCreds(const Context&, const UUID& b, const BackendCreds& c) override {
    return put(creds_, b.String(), c);
  }
  Error DeleteBackendCreds(const Context&, const UUID& b) override { return erase(creds_, b.String()); }
  Result<std::string> ReadBackendJSON(const Context&, const UUID& b) override { return find(json_, b.String()); }
  Error WriteBackendJSON(const Context&, const UUID& b, const std::string& j) override {
    return put(json_, b.String(), j);
  }
  Result<std::vector<std::string>> ReadKMSCreds(const Context&, const std::string& p) override { return find(kms_, p); }
  Error WriteKMSCreds(const Context&, const std::string& p, const std::vector<std::string>& c) override {
    return put(kms_, p, c);
  }
  Error DeleteKMSCreds(const Context&, const std::string& p) override { return erase(kms_, p); }
  Result<std::optional<std::string>> Read(const Context&, const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = paths_.find(path);
    if (it == paths_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Error Write(const Context&, const std::string& path, const std::string& value) override {
    return put(paths_, path, value);
  }
  Error Delete(const Context&, const std::string& path) override {
    std::lock_guard lock(mu_);
    paths_.erase(path);
    return {};
  }

 private:
  template <class T>
  Result<T> find(const std::map<std::string, T>& m, const std::string& k) {
    std::lock_guard lock(mu_);
    auto it = m.find(k);
    if (it == m.end()) return Unexpected(ErrSecretNotFound);
    return it->second;
  }
  template <class T>
  Error put(std::map<std::string, T>& m, const std::string& k, const T& v) {
    std::lock_guard lock(mu_);
    m[k] = v;
    return {};
  }
  template <class T>
  Error erase(std::map<std::string, T>& m, const std::string& k) {
    std::lock_guard lock(mu_);
    return m.erase(k) ? Error() : ErrSecretNotFound;
  }

  std::mutex mu_;  // guards the maps
  std::map<std::string, BackendCreds> creds_;
  std::map<std::string, std::string> json_;
  std::map<std::string, std::vector<std::string>> kms_;
  std::map<std::string, std::string> paths_;
};

}  // namespace

Error AddStorage(std::shared_ptr<SecretsStorage> s, const std::string& id) {
  std::lock_guard lock(registryMu);
  if (registry().contains(id)) return errors::New(fmt::format("secrets storage with id {:?} already exist", id));
  registry()[id] = std::move(s);
  return {};
}

Result<std::shared_ptr<SecretsStorage>> Storage(const std::string& id) {
  std::lock_guard lock(registryMu);
  if (registry().empty()) return Unexpected(errors::New("secrets storage service not initialised"));
  auto it = registry().find(id);
  if (it == registry().end()) return Unexpected(errors::New(fmt::format("secrets storage with id {:?} not found", id)));
  return it->second;
}

void ResetStoragesForTest() {
  std::lock_guard lock(registryMu);
  registry().clear();
}

std::shared_ptr<SecretsStorage> NewMemoryStorage() { return std::make_shared<memoryStorage>(); }

}  // namespace vorerero::secrets
