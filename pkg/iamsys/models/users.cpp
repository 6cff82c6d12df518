/*
 * Builds users and access keys, reads them and login profiles from database rows, and converts
 * tags and secret records to and from JSON. A user's Arn and CiName are derived from name and path
 * on creation and on rename, but taken from their columns when a row is read. An access key is
 * made as two linked records: the key itself, and the secret, which is kept under a storage id.
 */
#include "pkg/iamsys/models/users.h"

#include <nlohmann/json.hpp>

namespace vorerero::iamsys::models {

// Drops what is finer than a microsecond: a time ending in .123456789 seconds becomes .123456.
TimePoint Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

Result<UserModel> UserFromRow(const pdb::Row& row) {
  UserModel u;
  VORERERO_TRY(u.ID, row.Get<UUID>("id"));
  VORERERO_TRY(u.AWSID, row.Get<std::string>("awsid"));
  VORERERO_TRY(u.Arn, row.Get<std::string>("arn"));
  VORERERO_TRY(u.Name, row.Get<std::string>("name"));
  VORERERO_TRY(u.Path, row.Get<std::string>("path"));
  VORERERO_TRY(auto tags, row.Get<std::optional<pdb::Json>>("tags"));
  // A null column leaves Tags empty, whereas the JSON text "null" is refused below as not being an
  // object.
  if (tags) {
    // With exceptions switched off, malformed text gives a discarded value, which is not an object
    // either, so the one test below catches both bad syntax and a wrong type.
    auto j = nlohmann::json::parse(tags->text, nullptr, false);
    if (!j.is_object()) return Unexpected(errors::Errorf("tags of user {} are not a JSON object", u.Name));
    for (auto& [k, v] : j.items()) {
      if (!v.is_string()) return Unexpected(errors::Errorf("tags of user {} hold a value that is not text", u.Name));
      u.Tags[k] = v.get<std::string>();
    }
  }
  VORERERO_TRY(u.CreateDate, row.Get<TimePoint>("create_date"));
  VORERERO_TRY(u.CiName, row.Get<std::string>("ci_name"));
  VORERERO_TRY(u.UserNumber, row.Get<int64_t>("sequence_number"));
  return u;
}

std::string TagsJSON(const TagMap& tags) {
  // Starting from an object makes empty tags "{}"; a default value would print "null", which
  // UserFromRow rejects.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : tags) j[k] = v;
  // Invalid UTF-8 is replaced by U+FFFD instead of making dump throw, so such a tag reads back
  // changed.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// UserNumber is left at its default of 0; a real number arrives only when the row is read, from
// sequence_number.
UserModel NewUserModel(std::string_view name, std::string_view path, TagMap tags) {
  UserModel u;
  u.ID = UUID::NewRandom();
  u.AWSID = newID("AIDA");
  u.Arn = Arn("user", path, name);
  u.CiName = CiName(name);
  u.Name = std::string(name);
  u.Path = std::string(path);
  u.Tags = std::move(tags);
  u.CreateDate = Now();
  return u;
}

std::vector<std::string> UpdateUserModel(UserModel& u, std::string_view path, std::string_view name) {
  u.Arn = Arn("user", path, name);
  u.Path = std::string(path);
  u.Name = std::string(name);
  u.CiName = CiName(name);
  return {"arn", "name", "ci_name", "path"};
}

Result<AccessKeyModel> AccessKeyFromRow(const pdb::Row& row) {
  AccessKeyModel k;
  VORERERO_TRY(k.ID, row.Get<std::string>("id"));
  VORERERO_TRY(k.UserID, row.Get<std::string>("user_id"));
  VORERERO_TRY(k.Status, row.Get<std::string>("status"));
  VORERERO_TRY(k.CreateDate, row.Get<TimePoint>("create_date"));
  VORERERO_TRY(k.SecretStorageID, row.Get<std::string>("storage_id"));
  return k;
}

std::string SecretAccessKeyInfo::MarshalJSON() const {
  // The ordered type keeps the members as inserted; the plain one would sort them to id, key, uid.
  nlohmann::ordered_json j;
  j["id"] = id_;
  j["uid"] = uid_;
  j["key"] = key_;
  return j.dump();
}

Error SecretAccessKeyInfo::UnmarshalJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return errors::New("access key secret record is not a JSON object");
  auto text_of = [&](const char* k, std::string& out) -> Error {
    auto it = j.find(k);
    // A missing or null member is no error and leaves its field empty, so "{}" decodes to an empty
    // record.
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return errors::Errorf("access key secret record: \"{}\" is not text", k);
    out = it->get<std::string>();
    return {};
  };
  // Filled apart and assigned only at the end, so a failure halfway leaves this object as it was.
  SecretAccessKeyInfo r;
  VORERERO_RETURN_IF_ERROR(text_of("id", r.id_));
  VORERERO_RETURN_IF_ERROR(text_of("uid", r.uid_));
  VORERERO_RETURN_IF_ERROR(text_of("key", r.key_));
  *this = std::move(r);
  return {};
}

NewAccessKey NewAccessKeyModel(const UserModel& user, const std::string& storageID) {
  NewAccessKey n;
  n.Key.ID = newAccessKeyID();
  n.Key.UserID = user.ID.String();
  n.Key.Status = "Active";
  n.Key.CreateDate = Now();
  n.Key.SecretStorageID = storageID;
  // The secret repeats the key's ID and UserID, so a stored secret can be matched to its key. The
  // key record itself holds only the storage id, which makes this result the place to take the
  // secret from.
  n.Secret = SecretAccessKeyInfo(n.Key.ID, n.Key.UserID, newSecretAccessKey());
  return n;
}

Result<LoginProfileModel> LoginProfileFromRow(const pdb::Row& row) {
  LoginProfileModel p;
  VORERERO_TRY(p.UserID, row.Get<UUID>("user_id"));
  VORERERO_TRY(p.PasswordCreateDate, row.Get<TimePoint>("pw_create_date"));
  VORERERO_TRY(p.PasswordLastUsedDate, row.Get<std::optional<TimePoint>>("pw_last_used_date"));
  // Null counts as no reset required, while a null last-used date above stays an empty optional.
  VORERERO_TRY(auto reset, row.Get<std::optional<bool>>("pw_reset_required"));
  p.PasswordResetRequired = reset.value_or(false);
  VORERERO_TRY(p.SecretStorageID, row.Get<std::string>("secrets_storage"));
  return p;
}

}  // namespace vorerero::iamsys::models
