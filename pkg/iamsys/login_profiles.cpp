// Login profiles and passwords: the IAM operations and the console's
// sign-in and forced change. Password records are replaced only after the
// transaction commits, so a failed commit never changes a password.
#include "pkg/iamsys/console.h"
#include "pkg/iamsys/login_profile_ops.h"
#include "pkg/iamsys/operation_support.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

// Writes the flag alone; the create date and storage ID in the row stay as they were. The caller
// sets p.PasswordResetRequired first.
Error writeResetFlag(const Querier& q, const LoginProfileModel& p) {
  return dbFailure(q.Exec("UPDATE iam_login_profiles SET pw_reset_required = $1 WHERE user_id = $2",
                          p.PasswordResetRequired, p.UserID));
}

// Load the user, refuse the administrator, check the permission.
Result<UserModel> profileTarget(const service& s, const Querier& q, const AuthParams& auth, std::string_view action,
                                const std::string& userName) {
  VORERERO_TRY(auto u, loadUserByName(q, userName));
  // The administrator is refused whatever the caller's rights, so creating, getting, updating and
  // deleting a profile by user name all stop here for that user.
  if (u.IsAdmin()) return Unexpected(refused());
  VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, action, "user", u.Path, u.Name));
  return u;
}

// The record replaced after the commit.
void storeAfterCommit(OpTx& op, const LoginProfileModel& profile, const PasswordInfo& info) {
  // Both are captured by copy: the references point at locals of the operation's body, which are
  // gone by the time the commit hook runs.
  op.afterCommit([profile, info](const Context& ctx) { return storePasswordInfo(ctx, profile, info); });
}

}  // namespace

// Prepares the password record, inserts the row, then stores the record. In that order a password
// that yields no record costs no write, and a failed insert leaves no stored record behind. Unlike
// the password changes below, the record is stored before the commit, with an abort hook to take
// it back. No permission is checked here; CreateLoginProfile does that through profileTarget
// before calling.
Result<NewLoginProfile> createNewLoginProfile(OpTx& op, const service& s, const UserModel& user,
                                              const std::string& password, std::optional<bool> reset) {
  const Querier& q = op.q();
  VORERERO_TRY(bool has, userHasLoginProfile(q, user));
  if (has) return Unexpected(codeError(178));
  LoginProfileModel p{.UserID = user.ID,
                      .PasswordCreateDate = Now(),
                      .PasswordResetRequired = reset.value_or(false),
                      .SecretStorageID = s.ssID()};
  VORERERO_TRY(auto info, newPasswordInfo(p, password));
  VORERERO_RETURN_IF_ERROR(
      dbFailure(q.Exec("INSERT INTO iam_login_profiles (user_id, pw_create_date, pw_reset_required, secrets_storage) "
                       "VALUES ($1, $2, $3, $4)",
                       p.UserID, p.PasswordCreateDate, p.PasswordResetRequired, p.SecretStorageID)));
  VORERERO_RETURN_IF_ERROR(storePasswordInfo(op.ctx(), p, info));
  // Registered only after the store has succeeded, and with its own copy of p, because the return
  // below moves p away. A failed removal is ignored.
  op.onAbort([p](const Context& ctx) { (void)deletePasswordInfo(ctx, p); });
  return NewLoginProfile{std::move(p), std::move(info)};
}

Answer<LoginProfileOutput> CreateLoginProfile(const Context& ctx, const AuthParams& auth, const std::string& password,
                                              std::optional<bool> passwordResetRequired, const std::string& userName) {
  return changing(
      ctx, {validatePasswordTypeArgument(password, true), validateUserNameTypeArgument(userName, true)},
      [&](const service& s, OpTx& op) -> Result<LoginProfileOutput> {
        VORERERO_TRY(auto u, profileTarget(s, op.q(), auth, "iam:CreateLoginProfile", userName));
        VORERERO_TRY(auto made, createNewLoginProfile(op, s, u, password, passwordResetRequired));
        // u.Name is the stored spelling: asking for "bob" when the row says "Bob" answers "Bob".
        return LoginProfileOutput{made.Profile.PasswordCreateDate, made.Profile.PasswordResetRequired, u.Name};
      });
}

Answer<LoginProfileOutput> GetLoginProfile(const Context& ctx, const AuthParams& auth, const std::string& userName) {
  return reading(ctx, {validateUserNameTypeArgument(userName, true)},
                 [&](const service& s, const Querier& q) -> Result<LoginProfileOutput> {
                   VORERERO_TRY(auto u, profileTarget(s, q, auth, "iam:GetLoginProfile", userName));
                   VORERERO_TRY(auto p, loadLoginProfile(q, u));
                   return LoginProfileOutput{p.PasswordCreateDate, p.PasswordResetRequired, u.Name};
                 });
}

APIErrorCode UpdateLoginProfile(const Context& ctx, const AuthParams& auth, const std::string& password,
                                std::optional<bool> passwordResetRequired, const std::string& userName) {
  return changing(ctx, {validatePasswordTypeArgument(password, false), validateUserNameTypeArgument(userName, true)},
                  [&](const service& s, OpTx& op) -> Error {
                    VORERERO_TRY(auto u, profileTarget(s, op.q(), auth, "iam:UpdateLoginProfile", userName));
                    VORERERO_TRY(auto p, loadLoginProfile(op.q(), u));
                    // An absent flag leaves the column alone; it is not read as false, as
                    // createNewLoginProfile does.
                    if (passwordResetRequired) {
                      p.PasswordResetRequired = *passwordResetRequired;
                      VORERERO_RETURN_IF_ERROR(writeResetFlag(op.q(), p));
                    }
                    // Loaded even for a change of the flag alone, so an update whose password
                    // record fails to load fails as a whole. With an empty password and reset
                    // true, the flag is written, the record is read and nothing is queued for
                    // after the commit.
                    VORERERO_TRY(auto info, loadPasswordInfo(op.ctx(), p));
                    if (password.empty()) return {};
                    if (Error e = info.setPassword(password)) return ServiceError{code::kServiceFailure, e};
                    storeAfterCommit(op, p, info);
                    return {};
                  });
}

APIErrorCode DeleteLoginProfile(const Context& ctx, const AuthParams& auth, const std::string& userName) {
  return changing(ctx, {validateUserNameTypeArgument(userName, true)}, [&](const service& s, OpTx& op) -> Error {
    VORERERO_TRY(auto u, profileTarget(s, op.q(), auth, "iam:DeleteLoginProfile", userName));
    return deleteLoginProfile(op, u);
  });
}

// Works on the caller's own profile, found from auth, and takes no user name. The flag is cleared
// in the row before the old password is checked, so the body relies on changing not committing
// when it returns an error: a wrong old password gives 31 and the cleared flag must not last.
APIErrorCode ChangePassword(const Context& ctx, const AuthParams& auth, const std::string& newPassword,
                            const std::string& oldPassword) {
  return changing(
      ctx, {validateNewPasswordTypeArgument(newPassword, true), validateOldPasswordTypeArgument(oldPassword, true)},
      [&](const service& s, OpTx& op) -> Error {
        const Querier& q = op.q();
        VORERERO_TRY(auto u, loadCallingUser(q, auth.UserName, auth.AccessKeyID));
        if (u.IsAdmin()) return codeError(171);
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:ChangePassword", "user", u.Path, u.Name));
        VORERERO_TRY(auto p, loadLoginProfile(q, u));
        p.PasswordResetRequired = false;
        VORERERO_RETURN_IF_ERROR(writeResetFlag(q, p));
        VORERERO_TRY(auto info, loadPasswordInfo(op.ctx(), p));
        if (Error e = info.Validate(oldPassword)) return ServiceError{31, e};
        // Has to follow Validate, which needs the record as it was loaded, with the old password
        // still in it.
        if (Error e = info.setPassword(newPassword)) return ServiceError{code::kServiceFailure, e};
        storeAfterCommit(op, p, info);
        return {};
      });
}

// --- The console

Result<std::string> LoginProfile::VerifyLogin(const Context& ctx, std::string_view password) {
  auto s = current();
  if (!s) return Unexpected(CodeMessageError(code::kNotStarted));
  // Only a right password counts as a use.
  VORERERO_RETURN_IF_ERROR(passwordInfo.Validate(password));
  // A failure to record the use also fails the sign-in: no signature is handed out.
  VORERERO_RETURN_IF_ERROR(updateLastPasswordUsage(Querier(ctx, s->db()), loginProfileModel));
  return passwordInfo.Signature();
}

std::pair<std::shared_ptr<LoginProfile>, APIErrorCode> GetUserLoginProfile(const Context& ctx,
                                                                           const std::string& userName) {
  // User, profile and password record are loaded in turn, and the first failure gives its own code
  // with a null profile. A caller can thus tell an unknown user (21) from one without a profile
  // (136).
  auto s = current();
  if (!s) return {nullptr, code::kNotStarted};
  Querier q(ctx, s->db());
  auto u = loadUserByName(q, userName);
  if (!u) return {nullptr, CodeOf(u.error())};
  auto p = loadLoginProfile(q, *u);
  if (!p) return {nullptr, CodeOf(p.error())};
  auto info = loadPasswordInfo(ctx, *p);
  if (!info) return {nullptr, CodeOf(info.error())};
  return {std::make_shared<LoginProfile>(std::move(*u), std::move(*p), std::move(*info)), code::kNone};
}

// Changes a password from the console, where knowing the current password takes the place of a
// permission check. User, profile and record are loaded afresh by the user's ID, not taken from
// profile, which may be out of date. profile itself is replaced only when the operation has
// succeeded, so after an error the caller still holds what it had.
APIErrorCode ChangeUserPassword(const Context& ctx, LoginProfile& profile, const std::string& newPassword,
                                const std::string& currentPassword) {
  std::optional<LoginProfile> next;
  APIErrorCode c = changing(ctx, {}, [&](const service&, OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_TRY(auto u, loadUserByID(q, profile.userModel.ID.String()));
    VORERERO_TRY(auto p, loadLoginProfile(q, u));
    VORERERO_TRY(auto info, loadPasswordInfo(op.ctx(), p));
    // The current password is checked before the new one is judged: when both are bad, the answer
    // is kAccessDenied.
    if (Error e = info.Validate(currentPassword)) return ServiceError{code::kAccessDenied, e};
    if (APIErrorCode v = validateNewPasswordTypeArgument(newPassword, true)) return codeError(v);
    if (Error e = info.setPassword(newPassword)) return ServiceError{code::kServiceFailure, e};
    p.PasswordResetRequired = false;
    VORERERO_RETURN_IF_ERROR(writeResetFlag(q, p));
    storeAfterCommit(op, p, info);
    // These moves have to follow storeAfterCommit, which copies p and info.
    next.emplace(std::move(u), std::move(p), std::move(info));
    return {};
  });
  // next is filled inside the body, before the commit, so a filled next alone does not prove
  // success.
  if (c == code::kNone && next) profile = std::move(*next);
  return c;
}

std::pair<std::optional<CheckLoginProfileExistenceOutput>, APIErrorCode> CheckLoginProfileExistence(
    const Context& ctx, const AuthParams& auth, const std::string& userName) {
  auto s = current();
  if (!s) return {std::nullopt, code::kNotStarted};
  Querier q(ctx, s->db());
  auto u = loadUserByName(q, userName);
  if (!u) {
    s->log(u.error());
    return {std::nullopt, CodeOf(u.error())};
  }
  if (!IamIsAllowed(*s, q, auth, "iam:GetUser", "user", u->Path, u->Name)) return {std::nullopt, code::kAccessDenied};
  auto has = userHasLoginProfile(q, *u);
  if (!has) return {std::nullopt, CodeOf(has.error())};
  // Having no profile is a success with false, where GetLoginProfile would fail with 136. The name
  // goes back as the caller wrote it, not in its stored case.
  return {CheckLoginProfileExistenceOutput{userName, *has}, code::kNone};
}

std::pair<std::string, APIErrorCode> GetPolicyArn(const Context& ctx, const std::string& policyName) {
  auto s = current();
  if (!s) return {"", code::kNotStarted};
  auto rows = s->db().Query(ctx, "SELECT arn FROM iam_managed_policies WHERE name = $1", policyName);
  if (!rows) return {"", code::kDatabase};
  if (rows->empty()) return {"", code::kNoSuchPolicy};
  // CreatePolicy refuses a name that is taken (181), so the first row is used as the answer.
  auto arn = (*rows)[0].Get<std::string>(0);
  if (!arn) return {"", code::kDatabase};
  return {std::move(*arn), code::kNone};
}

}  // namespace vorerero::iamsys
