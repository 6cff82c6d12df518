#include "pkg/secrets/kms/kms.h"

#include <mutex>
#include <set>

#include "pkg/base/uuid.h"

namespace vorerero::kms {

namespace {

class vorereroKMS final : public KMS, public KeyStorer {
 public:
  Error Rotate(const Context&, const std::string& keyID) override {
    std::lock_guard lock(mu_);
    return keys_.contains(keyID) ? Error() : errors::New("key not found");
  }
  Result<std::string> StoreKey(const Context&, const std::string& pem) override {
    if (pem.find("-----BEGIN") == std::string::npos) return Unexpected(errors::New("no PEM key found"));
    std::string id = UUID::NewRandom().String();
    std::lock_guard lock(mu_);
    keys_.insert(id);
    return id;
  }
  Error DeleteKey(const Context&, const std::string& keyID) override {
    std::lock_guard lock(mu_);
    return keys_.erase(keyID) ? Error() : errors::New("key not found");
  }

 private:
  std::mutex mu_;  // guards keys_
  std::set<std::string> keys_;
};

class vaultKMS final : public KMS {
 public:
  Error Rotate(const Context&, const std::string&) override { return {}; }
};

}  // namespace

std::shared_ptr<KMS> NewVorereroKMS(const std::string& /*providerName*/) { return std::make_shared<vorereroKMS>(); }

Result<std::shared_ptr<KMS>> NewVaultKMS(const std::string& endpoint, const std::string&, const std::string&,
                                         std::chrono::nanoseconds, const std::vector<std::string>&) {
  if (endpoint.empty()) return Unexpected(errors::New("vault endpoint missing"));
  return std::shared_ptr<KMS>(std::make_shared<vaultKMS>());
}

}  // namespace vorerero::kms
