#include "cmd/bridge/admin/credentials.h"

#include <fmt/format.h>

namespace vorerero::bridge::admin {

namespace {
class none final : public CredentialLookup {
 public:
  Result<std::vector<auth::Credentials>> getCredentialsByUserName(const std::string& user) override {
    return Unexpected(errors::New(fmt::format("no such user {:?}", user)));
  }
  Result<VorereroCredential> getVorereroCredentialByAccessKey(const std::string& accessKey) override {
    return Unexpected(errors::New(fmt::format("Unable to load access key info {:?}", accessKey)));
  }
};
}  // namespace

CredentialLookup& ProcessCredentialLookup() {
  static none n;
  return n;
}

}  // namespace vorerero::bridge::admin
