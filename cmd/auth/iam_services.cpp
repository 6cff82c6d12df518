#include "cmd/auth/iam_services.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/iamsys/authorize.h"
#include "pkg/iamsys/handles.h"

namespace vorerero::cmd {

const Error errNoSuchAccessKey = errors::New("The access key ID you provided does not exist in our records.");

namespace {

struct accessKeyMemo {
  std::mutex mu;  // guards answers
  std::vector<std::pair<std::string, Result<keyOwner>>> answers;
};

const ContextKey<std::shared_ptr<accessKeyMemo>> accessKeyMemoKey;

}  // namespace

iamServices& globalIAMServices() {
  static iamServices s{
      .getAccessKeyUser = [](const Context& ctx, const std::string& ak) -> Result<keyOwner> {
        auto u = iamsys::GetAccessKeyUser(ctx, ak);
        if (!u) {
          // Only the tables' answer that the key (or its user) is not
          // there is "not found".
          iamsys::APIErrorCode c = iamsys::CodeOf(u.error());
          if (c == iamsys::code::kNoSuchAccessKey || c == iamsys::code::kNoSuchUser) {
            return Unexpected(errNoSuchAccessKey);
          }
          return Unexpected(u.error());
        }
        // The key's row holds its status and its user was read by id: only
        // this key's secret is opened, none of the user's other keys.
        return keyOwner{.AccessKeyID = (*u)->AccessKeyID(),
                        .SecretAccessKey = (*u)->SecretAccessKey(),
                        .UserName = (*u)->UserName(),
                        .Active = (*u)->IsActive()};
      },
      .isAllowed = [](const Context& ctx, const iam::policy::Args& a) { return iamsys::DecideIam(ctx, a); },
      .isS3Allowed = [](const Context& ctx, const policy::Args& a) { return iamsys::DecideS3(ctx, a); },
      .userLoginSignature = [](const std::string& user) -> Result<std::string> {
        auto [handle, code] = iamsys::GetUserHandleByName(Context::Background(), user);
        if (code != 0) return Unexpected(iamsys::CodeMessageError(code));
        return handle->Signature(Context::Background());
      },
  };
  return s;
}

Context withAccessKeyMemo(const Context& ctx) {
  return Context::WithValue(ctx, accessKeyMemoKey, std::make_shared<accessKeyMemo>());
}

Result<keyOwner> lookUpAccessKey(const Context& ctx, const std::string& accessKey) {
  const auto* found = ctx.Value(accessKeyMemoKey);
  accessKeyMemo* memo = found != nullptr ? found->get() : nullptr;
  if (memo != nullptr) {
    std::lock_guard lock(memo->mu);
    for (const auto& [key, answer] : memo->answers) {
      if (key == accessKey) return answer;
    }
  }
  Result<keyOwner> answer = globalIAMServices().getAccessKeyUser(ctx, accessKey);
  if (memo != nullptr && (answer || answer.error() == errNoSuchAccessKey)) {
    std::lock_guard lock(memo->mu);
    memo->answers.emplace_back(accessKey, answer);
  }
  return answer;
}

}  // namespace vorerero::cmd
