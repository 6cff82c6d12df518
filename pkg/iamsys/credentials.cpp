#include "pkg/iamsys/credentials.h"

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/iamsys/errors.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

std::string keyPath(const std::string& keyID) { return "iam/key/" + keyID; }
std::string userPath(const std::string& uid) { return "iam/user/" + encoding::HexEncode(digest::SHA256(uid)); }

Error serviceFailure(const Error& err) { return ServiceError{code::kServiceFailure, err}; }

Result<secrets::SecretsStorage*> profileStorage(const LoginProfileModel& profile) {
  auto st = secrets::Storage(profile.SecretStorageID);
  if (!st) return Unexpected(serviceFailure(st.error()));
  return st->get();
}

Result<std::string> readRecord(secrets::SecretsStorage& st, const Context& ctx, const std::string& path) {
  auto v = st.Read(ctx, path);
  if (!v) return Unexpected(serviceFailure(v.error()));
  return v->value_or("");  // nothing stored reads as empty, which does not decode
}

}  // namespace

Error storeSecretAccessKeyInfo(const service& s, const Context& ctx, const AccessKeyModel& key,
                               const SecretAccessKeyInfo& info) {
  if (!s.ss()) return serviceFailure(errors::New("secret storage not defined for iam key \"" + key.ID + "\""));
  if (Error e = s.ss()->Write(ctx, keyPath(key.ID), info.MarshalJSON())) return serviceFailure(e);
  return {};
}

Result<SecretAccessKeyInfo> loadSecretAccessKeyInfo(const service& s, const Context& ctx, const AccessKeyModel& key) {
  if (!s.ss()) {
    return Unexpected(serviceFailure(errors::New("secret storage not defined for iam key \"" + key.ID + "\"")));
  }
  VORERERO_TRY(auto text, readRecord(*s.ss(), ctx, keyPath(key.ID)));
  SecretAccessKeyInfo info;
  if (Error e = info.UnmarshalJSON(text)) return Unexpected(serviceFailure(e));
  return info;
}

Error deleteSecretAccessKeyInfo(const service& s, const Context& ctx, const AccessKeyModel& key) {
  if (!s.ss()) return serviceFailure(errors::New("secret storage not defined for iam key \"" + key.ID + "\""));
  if (Error e = s.ss()->Delete(ctx, keyPath(key.ID))) return serviceFailure(e);
  return {};
}

Result<PasswordInfo> newPasswordInfo(const LoginProfileModel& profile, std::string_view password) {
  PasswordInfo info(profile.UserID.String(), "");
  if (Error e = info.setPassword(password)) return Unexpected(serviceFailure(e));
  return info;
}

Error storePasswordInfo(const Context& ctx, const LoginProfileModel& profile, const PasswordInfo& info) {
  VORERERO_TRY(auto* st, profileStorage(profile));
  if (Error e = st->Write(ctx, userPath(info.storageKey()), info.MarshalJSON())) return serviceFailure(e);
  return {};
}

Result<PasswordInfo> loadPasswordInfo(const Context& ctx, const LoginProfileModel& profile) {
  VORERERO_TRY(auto* st, profileStorage(profile));
  VORERERO_TRY(auto text, readRecord(*st, ctx, userPath(profile.UserID.String())));
  PasswordInfo info;
  if (Error e = info.UnmarshalJSON(text)) return Unexpected(serviceFailure(e));
  return info;
}

Error deletePasswordInfo(const Context& ctx, const LoginProfileModel& profile) {
  VORERERO_TRY(auto* st, profileStorage(profile));
  if (Error e = st->Delete(ctx, userPath(profile.UserID.String()))) return serviceFailure(e);
  return {};
}

Error updateLastPasswordUsage(const Querier& q, LoginProfileModel& profile) {
  const TimePoint now = Now();
  VORERERO_RETURN_IF_ERROR(
      q.Exec("UPDATE iam_login_profiles SET pw_last_used_date = $1 WHERE user_id = $2", now, profile.UserID));
  profile.PasswordLastUsedDate = now;
  return {};
}

}  // namespace vorerero::iamsys
