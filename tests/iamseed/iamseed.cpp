/*
 * Inserts IAM users, access keys and login profiles with plain SQL and puts the matching secret
 * records into a secrets storage. SeedKey creates the user if needed, while SeedPassword only
 * looks one up, so the user has to exist before a password is seeded. The statements run one by
 * one with no transaction around them, so a failure part-way leaves the earlier rows in place.
 */
#include "tests/iamseed/iamseed.h"

#include "pkg/base/uuid.h"
#include "pkg/iamsys/credentials.h"
#include "pkg/iamsys/models/users.h"

namespace vorerero::iamseed {

Error SeedKey(const Context& ctx, const pdb::DB& db, const secrets::SecretsStorage& storage, const std::string& user,
              const std::string& key, const std::string& secret, const std::string& status) {
  std::string lower = user;
  // The cast keeps tolower defined for bytes above 127, where a plain char may be negative.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Conflicts are judged on the lower-cased name: after "Ann", seeding "ann" adds no user and
  // keeps the first spelling.
  VORERERO_RETURN_IF_ERROR(db.Exec(ctx,
                                   "INSERT INTO iam_users (id, awsid, arn, name, ci_name, path, tags, create_date) "
                                   "VALUES ($1::uuid, $2, $3, $4, $5, '/', '{}'::jsonb, now()) "
                                   "ON CONFLICT (ci_name) DO NOTHING",
                                   UUID::NewRandom().String(), "AIDA" + key, "arn:aws:iam::vorerero:user/" + user, user,
                                   lower));
  // The id is read back because a skipped insert discards the new UUID, and the key must refer to
  // the row that exists.
  VORERERO_TRY(auto row, db.QueryRow(ctx, "SELECT id::text AS id FROM iam_users WHERE ci_name = $1", lower));
  VORERERO_TRY(auto id, row.Get<std::string>("id"));
  VORERERO_RETURN_IF_ERROR(db.Exec(ctx,
                                   "INSERT INTO iam_access_keys (id, user_id, status, create_date, storage_id) "
                                   "VALUES ($1, $2::uuid, $3, now(), 'default')",
                                   key, id, status));
  iamsys::models::SecretAccessKeyInfo info(key, id, secret);
  return storage.Write(ctx, "iam/key/" + key, info.MarshalJSON());
}

Error SeedPassword(const Context& ctx, const pdb::DB& db, const std::string& user, const std::string& password) {
  // Matches the name exactly, unlike the lower-cased lookup in SeedKey, so pass the spelling the
  // user was first seeded with.
  VORERERO_TRY(auto row, db.QueryRow(ctx, "SELECT id::text AS id FROM iam_users WHERE name = $1", user));
  VORERERO_TRY(auto id, row.Get<std::string>("id"));
  // An existing profile row is left as it is; the new password takes effect through the record
  // stored at the end.
  VORERERO_RETURN_IF_ERROR(db.Exec(ctx,
                                   "INSERT INTO iam_login_profiles (user_id, pw_create_date, pw_reset_required, "
                                   "secrets_storage) VALUES ($1::uuid, now(), false, 'default') "
                                   "ON CONFLICT (user_id) DO NOTHING",
                                   id));
  VORERERO_TRY(auto uid, UUID::Parse(id));
  iamsys::models::LoginProfileModel profile{.UserID = uid, .SecretStorageID = "default"};
  VORERERO_TRY(auto info, iamsys::newPasswordInfo(profile, password));
  return iamsys::storePasswordInfo(ctx, profile, info);
}

}  // namespace vorerero::iamseed
