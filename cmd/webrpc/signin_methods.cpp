// Sign-in and start-up: ServerInfo, Login, IsAdmin, GetWebInitProperties.
#include <chrono>

#include "cmd/auth/console_tokens.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/logger/logger.h"
#include "cmd/server_globals.h"
#include "cmd/web_context.h"
#include "cmd/webrpc/answers.h"
#include "cmd/webrpc/checks.h"
#include "cmd/webrpc/server_facts.h"
#include "cmd/webrpc/ui_version.h"
#include "cmd/webrpc/web_handlers.h"
#include "pkg/iamsys/console.h"

namespace vorerero::cmd::webrpc {

namespace {

constexpr std::chrono::seconds kTokenLifetime = std::chrono::hours(24);
// Sent when the new password equals the current one. It is typed as an IAM code so that it takes
// the same way to an answer as the codes of ChangeUserPassword.
constexpr iamsys::APIErrorCode kInvalidNewPassword = 74;

// The IAM service's login profile as the token issuer checks it.
class iamLoginProfile final : public LoginProfile {
 public:
  // Keeps a reference and owns nothing, so the profile must outlive the adapter; Login makes one
  // for each token it issues, inside the lambda.
  explicit iamLoginProfile(iamsys::LoginProfile& p) : p_(p) {}
  Result<std::string> VerifyLogin(const Context& ctx, const std::string& password) override {
    return p_.VerifyLogin(ctx, password);
  }
  std::string UserName() const override { return p_.UserName(); }

 private:
  iamsys::LoginProfile& p_;
};

// An unknown user, a missing login profile and a failed password check all get this answer, so the
// reply does not tell them apart.
jsonRPCError authenticationFailed() { return fromError(errAuthenticationFailed); }

}  // namespace

Reply vorereroWebHandlers::ServerInfo(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "ServerInfo");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  // Only the browser flag, isSSL and the region are read from the server's state; the other values
  // are fixed.
  nlohmann::ordered_json global = {
      {"isBrowserEnabled", globalBrowserEnabled},
      {"isWorm", false},
      {"isEnvBrowser", false},
      {"isEnvCreds", false},
      {"isEnvRegion", false},
      {"isSSL", services_.isSSL},
      {"serverRegion", globalServerRegion()},
      {"isBridgeMode", true},
  };
  return nlohmann::ordered_json{{"DezodVersion", std::string(dezodReleaseVersion)},
                                {"DezodMemory", memoryText()},
                                {"DezodPlatform", platformText()},
                                {"DezodRuntime", runtimeText()},
                                {"DezodGlobalInfo", std::move(global)},
                                {"uiVersion", uiVersion()}};
}

// Looks up the profile, checks the given password by issuing a token with it, and returns that
// token unless a password reset is pending. In that case the password has to be changed first, and
// a second token is issued with the new one.
Reply vorereroWebHandlers::Login(Call& c, const LoginArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebLogin");
  auto [profile, code] = iamsys::GetUserLoginProfile(ctx, a.Username);
  if (code == iamsys::code::kNoSuchUser || code == iamsys::code::kNoLoginProfile) {
    return std::unexpected(authenticationFailed());
  }
  // Also catches a lookup that reports no error but brings no profile, which is dereferenced from
  // here on.
  if (code != iamsys::code::kNone || !profile) {
    logger::LogIf(ctx, iamsys::CodeMessageError(code));
    return std::unexpected(internalForm(ErrInternalError));
  }
  // Read once, before any change, so the reply reports the state at the start of the call: after a
  // successful change it carries both a token and true.
  const bool resetRequired = profile->PasswordResetRequired();
  auto issue = [&](const std::string& password) -> Result<std::string> {
    iamLoginProfile checked(*profile);
    return AuthenticateVorereroJWT(ctx, checked, password, kTokenLifetime);
  };
  std::string token;
  // A reset is pending: the old password must still be right before a
  // new one is taken or the console is told to ask for one.
  auto first = issue(a.Password);
  if (!first) {
    logger::LogIf(ctx, first.error());
    return std::unexpected(authenticationFailed());
  }
  if (!resetRequired) {
    token = std::move(*first);
  } else if (!a.NewPassword.empty()) {
    // Refused before the change is tried, as repeating the password would satisfy the reset
    // without changing anything.
    if (a.NewPassword == a.Password) return std::unexpected(getJSON2FromIAMError(kInvalidNewPassword));
    if (auto changed = iamsys::ChangeUserPassword(ctx, *profile, a.NewPassword, a.Password);
        changed != iamsys::code::kNone) {
      return std::unexpected(getJSON2FromIAMError(changed));
    }
    // The first token is dropped; the one returned comes from a check of the new password, once
    // the change has gone through.
    auto next = issue(a.NewPassword);
    if (!next) {
      logger::LogIf(ctx, next.error());
      return std::unexpected(authenticationFailed());
    }
    token = std::move(*next);
  }
  // With a reset pending and no new password, token is still empty here: the caller learns that a
  // reset is due but is not signed in.
  return nlohmann::ordered_json{{"token", token}, {"passwordResetRequired", resetRequired}, {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::IsAdmin(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "WebIsAdmin");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  // A check that ends in an error counts as false, so the console gets a plain no instead of a
  // failure.
  auto admin = isRequestFrorAdazi(c.r);
  return nlohmann::ordered_json{{"uiVersion", uiVersion()}, {"isAdmin", admin && *admin}};
}

Reply vorereroWebHandlers::GetWebInitProperties(Call&, const WebGenericArgs&) const {
  return nlohmann::ordered_json{{"version", std::string(dezodReleaseVersion)}, {"uiVersion", uiVersion()}};
}

}  // namespace vorerero::cmd::webrpc
