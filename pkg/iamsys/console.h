// What start-up, the administrative initialisation and the web console ask
// of the IAM service outside the IAM operations.
// Thread safety: any thread; a LoginProfile belongs to one request.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/iamsys/decision.h"
#include "pkg/iamsys/handles.h"
#include "pkg/iamsys/models/users.h"
#include "pkg/iamsys/outputs.h"
#include "pkg/iamsys/password.h"

namespace vorerero::iamsys {

// The console's view of one user's login.
class LoginProfile {
 public:
  LoginProfile(models::UserModel u, models::LoginProfileModel p, PasswordInfo i)
      : userModel(std::move(u)), loginProfileModel(std::move(p)), passwordInfo(std::move(i)) {}

  bool PasswordResetRequired() const { return loginProfileModel.PasswordResetRequired; }
  const std::string& UserName() const { return userModel.Name; }
  // The per-user key that signs the user's console tokens when password
  // matches (the use is then recorded); ErrPasswordMismatch otherwise.
  Result<std::string> VerifyLogin(const Context& ctx, std::string_view password);

  models::UserModel userModel;
  models::LoginProfileModel loginProfileModel;
  PasswordInfo passwordInfo;
};

struct AdministratorCredentials {
  std::shared_ptr<const UserHandle> Handle;
  // false when this call made the administrator's first access key.
  bool Existed = true;
};
// Gives the built-in administrator its first access key and a console
// password (that key's secret) when it has none. Failures carry the text of
// their code's message.
Result<AdministratorCredentials> CreateAdministratorCredentials();

std::pair<std::shared_ptr<LoginProfile>, APIErrorCode> GetUserLoginProfile(const Context& ctx,
                                                                           const std::string& userName);
// The console's forced change: the current password must match (164), the
// new one pass the NewPassword rules (74, 75, 76); profile then holds the
// new state.
APIErrorCode ChangeUserPassword(const Context& ctx, LoginProfile& profile, const std::string& newPassword,
                                const std::string& currentPassword);
std::pair<std::optional<CheckLoginProfileExistenceOutput>, APIErrorCode> CheckLoginProfileExistence(
    const Context& ctx, const AuthParams& auth, const std::string& userName);
// The ARN of the managed policy with exactly that name (134 when none).
std::pair<std::string, APIErrorCode> GetPolicyArn(const Context& ctx, const std::string& policyName);

}  // namespace vorerero::iamsys
