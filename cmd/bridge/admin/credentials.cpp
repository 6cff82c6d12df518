#include "cmd/bridge/admin/credentials.h"

#include <fmt/format.h>

#include "pkg/iamsys/errors.h"
#include "pkg/iamsys/handles.h"

namespace vorerero::bridge::admin {

namespace {

// The look-up's failure under its own text, its cause kept: an outage must
// stay recognisable as one.
struct accessKeyLookupFailed {
  std::string text;
  Error cause;
  std::string Message() const { return text; }
  Error Unwrap() const { return cause; }
};

// Reads the IAM service afresh on every call; nothing is cached.
class iamLookup final : public CredentialLookup {
 public:
  Result<std::vector<auth::Credentials>> getCredentialsByUserName(const std::string& user) override {
    // Not tied to any request: it cannot be cancelled.
    auto [handle, code] = iamsys::GetUserHandleByName(Context::Background(), user);
    if (code != 0) return Unexpected(iamsys::CodeMessageError(code));
    auto [keys, keysCode] = handle->AllAccessKeys();
    if (keysCode != 0) return Unexpected(iamsys::CodeMessageError(keysCode));
    std::vector<auth::Credentials> out;
    for (const auto& k : keys) {
      if (k->IsActive()) out.push_back({.AccessKey = k->AccessKeyID(), .SecretKey = k->SecretAccessKey()});
    }
    if (out.empty()) return Unexpected(iamsys::CodeMessageError(iamsys::code::kNoAccessKeys));
    return out;
  }

  Result<VorereroCredential> getVorereroCredentialByAccessKey(const std::string& accessKey) override {
    auto u = iamsys::GetAccessKeyUser(Context::Background(), accessKey);
    if (!u) {
      return Unexpected(Error(accessKeyLookupFailed{
          .text = fmt::format("Unable to load access key info {:?}", accessKey), .cause = u.error()}));
    }
    return VorereroCredential{.Creds = {.AccessKey = accessKey, .SecretKey = (*u)->SecretAccessKey()},
                              .Name = (*u)->UserName()};
  }
};

}  // namespace

CredentialLookup& ProcessCredentialLookup() {
  static iamLookup l;
  return l;
}

}  // namespace vorerero::bridge::admin
