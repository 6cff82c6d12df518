// Access keys and login profiles: ListAccessKeys, CreateAccessKey,
// DeleteAccessKeys, UpdateAccessKey, CreateLoginProfile,
// CheckLoginProfileExists, UpdateLoginProfile. Secrets and passwords are
// passed to the store only, never logged.
#include "cmd/webrpc/identity_frame.h"
#include "cmd/webrpc/json_time.h"
#include "cmd/webrpc/web_handlers.h"
#include "pkg/iamsys/console.h"

namespace vorerero::cmd::webrpc {

namespace {

// Returned by ListAccessKeys itself, before the store is asked, when no user is named.
constexpr iamsys::APIErrorCode kUserNameTooShort = 13;

// Holds no secret: an entry of the listing identifies a key and says whether it is active.
nlohmann::ordered_json accessKeyEntry(const iamsys::AccessKeyMetadataOutput& k) {
  return {{"accessKeyId", k.AccessKeyID},
          {"createDate", rfc3339(k.CreateDate)},
          {"active", k.Active},
          {"userName", k.UserName}};
}

}  // namespace

// Lists the keys of a named user only. The caller is identified before the name is checked, so a
// caller who fails authentication gets that error even when the name is empty too.
Reply vorereroWebHandlers::ListAccessKeys(Call& c, const ListAccessKeysArgs& a) const {
  auto call = identifyCaller(c, "ListAccessKeys");
  if (!call) return std::unexpected(call.error());
  // The store takes an empty name as the caller's own keys.
  if (a.UserName.empty()) return iamFailed(kUserNameTooShort);
  auto page = iamsys::ListAccessKeys(call->ctx, call->auth, a.Marker, a.MaxItems, a.UserName);
  if (page.Code != iamsys::code::kNone) return iamFailed(page.Code);
  // A user without keys gets null here, not [], because entries is called with nullWhenEmpty set.
  return nlohmann::ordered_json{{"accessKeys", entries(page.Output->AccessKeysMetadata, accessKeyEntry, true)},
                                {"marker", page.Output->Marker},
                                {"isTruncated", page.Output->IsTruncated}};
}

// The one method here whose reply carries a secret key. The listing does not repeat it, so the
// client has to keep it from this answer; keep it out of anything added here that logs or stores
// replies.
Reply vorereroWebHandlers::CreateAccessKey(Call& c, const UserNameArgs& a) const {
  auto call = identifyCaller(c, "CreateAccessKey");
  if (!call) return std::unexpected(call.error());
  auto key = iamsys::CreateAccessKey(call->ctx, call->auth, a.UserName);
  if (key.Code != iamsys::code::kNone) return iamFailed(key.Code);
  return nlohmann::ordered_json{{"accessKeyId", key.Output->AccessKeyID},
                                {"createDate", rfc3339(key.Output->CreateDate)},
                                {"secretAccessKey", key.Output->SecretAccessKey},
                                {"active", key.Output->Active},
                                {"userName", key.Output->UserName}};
}

Reply vorereroWebHandlers::DeleteAccessKeys(Call& c, const DeleteAccessKeysArgs& a) const {
  auto call = identifyCaller(c, "DeleteAccessKeys");
  if (!call) return std::unexpected(call.error());
  // The store takes the key id first and its user, here Owner, second, the reverse of the group
  // batches. Both are texts, so the compiler does not catch a swap.
  return runBatch(a.Items, nlohmann::ordered_json::array(), "accessKeyIdsDeleted", "accessKeyIdFail",
                  [&](const std::string& id) { return iamsys::DeleteAccessKey(call->ctx, call->auth, id, a.Owner); });
}

Reply vorereroWebHandlers::UpdateAccessKey(Call& c, const UpdateAccessKeysArgs& a) const {
  auto call = identifyCaller(c, "UpdateAccessKey");
  if (!call) return std::unexpected(call.error());
  // Status is passed on as the client sent it, with no check here; a refusal comes back as the
  // store's code.
  if (auto code = iamsys::UpdateAccessKey(call->ctx, call->auth, a.AccessKeyID, a.Status, a.UserName);
      code != iamsys::code::kNone) {
    return iamFailed(code);
  }
  // The store answers with a code alone, so success is a fixed record with no data from the
  // change.
  return nlohmann::ordered_json{{"uiVersion", ""}};
}

// The reply is built from the store's answer and leaves the password out.
Reply vorereroWebHandlers::CreateLoginProfile(Call& c, const LoginProfileArgs& a) const {
  auto call = identifyCaller(c, "CreateLoginProfile");
  if (!call) return std::unexpected(call.error());
  auto profile = iamsys::CreateLoginProfile(call->ctx, call->auth, a.Password, a.PasswordResetRequired, a.UserName);
  if (profile.Code != iamsys::code::kNone) return iamFailed(profile.Code);
  return nlohmann::ordered_json{{"userName", profile.Output->UserName},
                                {"createDate", rfc3339(profile.Output->CreateDate)},
                                {"passwordResetRequired", profile.Output->PasswordResetRequired}};
}

Reply vorereroWebHandlers::CheckLoginProfileExists(Call& c, const UserNameArgs& a) const {
  auto call = identifyCaller(c, "CheckLoginProfileExists");
  if (!call) return std::unexpected(call.error());
  // This operation returns a pair instead of an Answer, so the output and the code are tested
  // separately.
  auto [out, code] = iamsys::CheckLoginProfileExistence(call->ctx, call->auth, a.UserName);
  // Output is read below only if it is there. An answer with neither a code nor an output is sent
  // as a service failure, because kNone would turn into an error object for no error.
  if (code != iamsys::code::kNone || !out)
    return iamFailed(code == iamsys::code::kNone ? iamsys::code::kServiceFailure : code);
  return nlohmann::ordered_json{{"userName", out->UserName}, {"loginProfileExists", out->Exists}};
}

Reply vorereroWebHandlers::UpdateLoginProfile(Call& c, const LoginProfileArgs& a) const {
  auto call = identifyCaller(c, "UpdateLoginProfile");
  if (!call) return std::unexpected(call.error());
  // The update yields only a code, so the name in the reply is the one from the request.
  if (auto code = iamsys::UpdateLoginProfile(call->ctx, call->auth, a.Password, a.PasswordResetRequired, a.UserName);
      code != iamsys::code::kNone) {
    return iamFailed(code);
  }
  return nlohmann::ordered_json{{"userName", a.UserName}};
}

}  // namespace vorerero::cmd::webrpc
