#include "pkg/secrets/storage/vault_storage.h"

#include <fmt/format.h>

#include <functional>

#include "pkg/base/duration.h"
#include "pkg/secrets/vault/vault.h"

namespace vorerero::secrets {

namespace {

constexpr const char* kBlob = "blob";

class vaultStorage final : public StorageBackend {
 public:
  vaultStorage(std::shared_ptr<vault::Logical> v, std::function<void()> cancel)
      : v_(std::move(v)), cancelTokenRenewal_(std::move(cancel)) {}
  // A storage dropped without Teardown still ends its login task.
  ~vaultStorage() override {
    if (cancelTokenRenewal_) cancelTokenRenewal_();
  }
  vaultStorage(const vaultStorage&) = delete;
  vaultStorage& operator=(const vaultStorage&) = delete;

  Result<std::optional<std::string>> Read(const Context& ctx, const std::string& path) override {
    const std::string full = enginePath_ + path;
    auto reply = v_->Read(ctx, full);
    if (!reply) return Unexpected(errors::Errorf("failed to read secret from path {:?}, err: {}", full, reply.error()));
    if (!*reply) return std::optional<std::string>{};
    const auto& data = (*reply)->Data;
    auto it = data.find(kBlob);
    if (it == data.end()) {
      return Unexpected(errors::Errorf("secret at path {:?} did not contain an entry with key: {}", full, kBlob));
    }
    if (!it->is_string()) return Unexpected(errors::Errorf("corrupted credentials in secret at path {:?}", full));
    return std::optional<std::string>(it->get<std::string>());
  }

  Error Write(const Context& ctx, const std::string& path, const std::string& value) override {
    auto reply = v_->Write(ctx, enginePath_ + path, {{kBlob, value}});
    return reply ? Error() : reply.error();
  }

  Error Delete(const Context& ctx, const std::string& path) override {
    auto reply = v_->Delete(ctx, enginePath_ + path);
    return reply ? Error() : reply.error();
  }

  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override {
    VORERERO_TRY(auto reply, v_->List(ctx, enginePath_ + prefix));
    std::vector<std::string> out;
    if (!reply) return out;
    auto it = reply->Data.find("keys");
    if (it == reply->Data.end() || !it->is_array()) return Unexpected(errors::New("invalid response from vault list"));
    for (const auto& k : *it) {
      if (!k.is_string()) {
        // The keys collected so far do not travel with the error here:
        // Result carries one or the other, and every caller stops on it.
        return Unexpected(errors::Errorf("invalid key format in vault response, expected {} to be a string", k.dump()));
      }
      out.push_back(k.get<std::string>());
    }
    return out;
  }

  Error Teardown() override {
    if (cancelTokenRenewal_) cancelTokenRenewal_();
    return {};
  }

 private:
  std::shared_ptr<vault::Logical> v_;
  const std::string enginePath_ = "vorerero/";
  std::function<void()> cancelTokenRenewal_;
};

}  // namespace

Result<std::shared_ptr<SecretsStorage>> NewVaultStorage(const std::string& id, const std::string& endpoint,
                                                        const auth::VaultAuthType& authType,
                                                        const std::string& retryDelay,
                                                        const std::vector<std::string>& credentials) {
  VORERERO_TRY(auto client, vault::Client::New(endpoint));
  auto delay = ParseDuration(retryDelay);
  if (!delay) return Unexpected(errors::Errorf("time: invalid duration {:?}", retryDelay));
  std::vector<std::string> two(credentials.begin(), credentials.begin() + std::min<size_t>(credentials.size(), 2));
  VORERERO_TRY(auto cancel, auth::Login(client, authType, *delay, two));
  return std::make_shared<SecretsStorage>(id, std::make_shared<vaultStorage>(client, std::move(cancel)));
}

}  // namespace vorerero::secrets
