// The credential records kept outside the IAM tables, through the secrets
// storage's typed IAM accessors: an access key's secret by key id in the
// service's own storage, a password record by the user id text in the
// storage its login profile names. Failures are code 5. These never join a database
// transaction: the operations decide when they run.
#pragma once

#include "pkg/iamsys/models/users.h"
#include "pkg/iamsys/password.h"
#include "pkg/iamsys/querier.h"
#include "pkg/iamsys/service.h"

namespace vorerero::iamsys {

Error storeSecretAccessKeyInfo(const service& s, const Context& ctx, const models::AccessKeyModel& key,
                               const models::SecretAccessKeyInfo& info);
Result<models::SecretAccessKeyInfo> loadSecretAccessKeyInfo(const service& s, const Context& ctx,
                                                            const models::AccessKeyModel& key);
Error deleteSecretAccessKeyInfo(const service& s, const Context& ctx, const models::AccessKeyModel& key);

// A record of the profile's user with the hash of password.
Result<PasswordInfo> newPasswordInfo(const models::LoginProfileModel& profile, std::string_view password);
Error storePasswordInfo(const Context& ctx, const models::LoginProfileModel& profile, const PasswordInfo& info);
Result<PasswordInfo> loadPasswordInfo(const Context& ctx, const models::LoginProfileModel& profile);
Error deletePasswordInfo(const Context& ctx, const models::LoginProfileModel& profile);

// Sets the profile's last use to now, that column only; the database error
// unchanged.
Error updateLastPasswordUsage(const Querier& q, models::LoginProfileModel& profile);

}  // namespace vorerero::iamsys
