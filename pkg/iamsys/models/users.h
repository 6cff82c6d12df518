// The user tables' records: users, access keys with their secret records,
// login profiles. Plain values, one field per column, mapped from rows here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/iamsys/models/ids.h"
#include "pkg/pdb/rows.h"

namespace vorerero::iamsys::models {

using TimePoint = pdb::TimePoint;
using TagMap = std::map<std::string, std::string>;

// The current time in UTC at the database's precision (microseconds), so a
// record equals the row it was stored as.
TimePoint Now();

// "iam_users"; record key ID and UserNumber.
struct UserModel {
  UUID ID;
  std::string AWSID;
  std::string Arn;
  std::string Name;
  std::string Path;
  TagMap Tags;
  TimePoint CreateDate;
  std::string CiName;
  int64_t UserNumber = 0;  // "sequence_number": the database's

  bool IsAdmin() const { return ID == AdministratorID; }
};
inline constexpr std::string_view kUserColumns =
    "id, awsid, arn, name, path, tags, create_date, ci_name, sequence_number";
Result<UserModel> UserFromRow(const pdb::Row& row);
// The tags as one JSON object.
std::string TagsJSON(const TagMap& tags);

UserModel NewUserModel(std::string_view name, std::string_view path, TagMap tags);
// Sets path, name, ci_name and the ARN; the changed columns.
std::vector<std::string> UpdateUserModel(UserModel& u, std::string_view path, std::string_view name);

// "iam_access_keys"; record key ID.
struct AccessKeyModel {
  std::string ID;
  std::string UserID;  // the owner's id as UUID text
  std::string Status;  // "Active" or "Inactive"
  TimePoint CreateDate;
  std::string SecretStorageID;

  bool IsActive() const { return Status == "Active"; }
};
inline constexpr std::string_view kAccessKeyColumns = "id, user_id, status, create_date, storage_id";
Result<AccessKeyModel> AccessKeyFromRow(const pdb::Row& row);

// The secret of an access key: {"id", "uid", "key"}.
class SecretAccessKeyInfo {
 public:
  SecretAccessKeyInfo() = default;
  SecretAccessKeyInfo(std::string id, std::string uid, std::string key)
      : id_(std::move(id)), uid_(std::move(uid)), key_(std::move(key)) {}
  const std::string& AccessKeyID() const { return id_; }
  std::string MarshalJSON() const;
  const std::string& SecretAccessKey() const { return key_; }
  Error UnmarshalJSON(std::string_view text);
  const std::string& UserUID() const { return uid_; }

 private:
  std::string id_, uid_, key_;
};

struct NewAccessKey {
  AccessKeyModel Key;
  SecretAccessKeyInfo Secret;
};
NewAccessKey NewAccessKeyModel(const UserModel& user, const std::string& storageID);

// "iam_login_profiles"; record key UserID.
struct LoginProfileModel {
  UUID UserID;
  TimePoint PasswordCreateDate;
  std::optional<TimePoint> PasswordLastUsedDate;
  bool PasswordResetRequired = false;
  std::string SecretStorageID;
};
inline constexpr std::string_view kLoginProfileColumns =
    "user_id, pw_create_date, pw_last_used_date, pw_reset_required, secrets_storage";
Result<LoginProfileModel> LoginProfileFromRow(const pdb::Row& row);

}  // namespace vorerero::iamsys::models
