/*
 * Moves the secrets of access keys and login profiles to and from secret storage, whose failures
 * come back as kServiceFailure. Access keys use the service's one storage, s.ss(), under the key's
 * ID. Passwords use the storage named by the profile's SecretStorageID, under the user's ID.
 */
#include "pkg/iamsys/credentials.h"

#include "pkg/iamsys/errors.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

Error serviceFailure(const Error& err) { return ServiceError{code::kServiceFailure, err}; }

// Looks the storage up by the ID in the profile, so different profiles may use different storages.
// The caller gets a plain pointer and must not delete it.
Result<secrets::SecretsStorage*> profileStorage(const LoginProfileModel& profile) {
  auto st = secrets::Storage(profile.SecretStorageID);
  if (!st) return Unexpected(serviceFailure(st.error()));
  return st->get();
}

// Nothing stored reads as empty, which does not decode.
Result<std::string> recordText(Result<std::optional<std::string>> v) {
  if (!v) return Unexpected(serviceFailure(v.error()));
  return v->value_or("");
}

Error noKeyStorage(const AccessKeyModel& key) {
  return serviceFailure(errors::Errorf("secret storage not defined for iam key \"{}\"", key.ID));
}

}  // namespace

Error storeSecretAccessKeyInfo(const service& s, const Context& ctx, const AccessKeyModel& key,
                               const SecretAccessKeyInfo& info) {
  if (!s.ss()) return noKeyStorage(key);
  if (Error e = s.ss()->WriteIAMAccessKey(ctx, key.ID, info.MarshalJSON())) return serviceFailure(e);
  return {};
}

Result<SecretAccessKeyInfo> loadSecretAccessKeyInfo(const service& s, const Context& ctx, const AccessKeyModel& key) {
  if (!s.ss()) return Unexpected(noKeyStorage(key));
  VORERERO_TRY(auto text, recordText(s.ss()->ReadIAMAccessKey(ctx, key.ID)));
  SecretAccessKeyInfo info;
  // A missing record arrives here as empty text and fails to decode, so the caller sees the same
  // code as for a damaged one.
  if (Error e = info.UnmarshalJSON(text)) return Unexpected(serviceFailure(e));
  return info;
}

Error deleteSecretAccessKeyInfo(const service& s, const Context& ctx, const AccessKeyModel& key) {
  if (!s.ss()) return noKeyStorage(key);
  if (Error e = s.ss()->DeleteIAMAccessKey(ctx, key.ID)) return serviceFailure(e);
  return {};
}

// Builds the record in memory only; it is not kept until storePasswordInfo writes it.
Result<PasswordInfo> newPasswordInfo(const LoginProfileModel& profile, std::string_view password) {
  PasswordInfo info(profile.UserID.String(), "");
  if (Error e = info.setPassword(password)) return Unexpected(serviceFailure(e));
  return info;
}

Error storePasswordInfo(const Context& ctx, const LoginProfileModel& profile, const PasswordInfo& info) {
  VORERERO_TRY(auto* st, profileStorage(profile));
  // The key comes from info, while loading and deleting use the profile's user ID. The two must
  // belong to the same user, as they do when newPasswordInfo built info from this profile.
  if (Error e = st->WriteIAMUser(ctx, info.storageKey(), info.MarshalJSON())) return serviceFailure(e);
  return {};
}

Result<PasswordInfo> loadPasswordInfo(const Context& ctx, const LoginProfileModel& profile) {
  VORERERO_TRY(auto* st, profileStorage(profile));
  VORERERO_TRY(auto text, recordText(st->ReadIAMUser(ctx, profile.UserID.String())));
  PasswordInfo info;
  if (Error e = info.UnmarshalJSON(text)) return Unexpected(serviceFailure(e));
  return info;
}

Error deletePasswordInfo(const Context& ctx, const LoginProfileModel& profile) {
  VORERERO_TRY(auto* st, profileStorage(profile));
  if (Error e = st->DeleteIAMUser(ctx, profile.UserID.String())) return serviceFailure(e);
  return {};
}

Error updateLastPasswordUsage(const Querier& q, LoginProfileModel& profile) {
  const TimePoint now = Now();
  VORERERO_RETURN_IF_ERROR(
      q.Exec("UPDATE iam_login_profiles SET pw_last_used_date = $1 WHERE user_id = $2", now, profile.UserID));
  // Set only after the statement succeeded, and from the same now, so the model in memory does not
  // claim a use that the statement failed to record.
  profile.PasswordLastUsedDate = now;
  return {};
}

}  // namespace vorerero::iamsys
