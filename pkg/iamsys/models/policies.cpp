/*
 * Turns database rows into group, policy and policy version records, builds new ones in memory and
 * gives policies their stored JSON form. Nothing here writes to the database; the caller stores
 * what it gets back. The row readers stop at the first column that fails and return that error
 * instead of a partly filled record. Identity policies pass through ParseIdentityPolicy whether
 * they come from a row or from a caller's document, while bucket policies have a parser of their
 * own that also needs the bucket name.
 */
#include "pkg/iamsys/models/policies.h"

#include <fmt/format.h>

namespace vorerero::iamsys::models {

namespace {

// One body for both policy types, which share no base here but both offer MarshalJSON. Its error
// is passed on, so a policy that can't be marshalled yields no text to store.
template <class P>
Result<pdb::Json> storedForm(const P& p) {
  VORERERO_TRY(auto j, p.MarshalJSON());
  return pdb::Json{vorerero::policy::WriteCompact(j)};
}

// The stored text is parsed again on each read, so a row whose document no longer parses fails as
// a whole.
Result<IdentityPolicy> readIdentityPolicy(const pdb::Row& row) {
  VORERERO_TRY(auto j, row.Get<pdb::Json>("policy"));
  return ParseIdentityPolicy(j.text);
}

}  // namespace

Result<pdb::Json> PolicyJSON(const IdentityPolicy& p) { return storedForm(p); }
Result<pdb::Json> PolicyJSON(const vorerero::policy::Policy& p) { return storedForm(p); }

Result<IdentityPolicy> ParseIdentityPolicy(std::string_view text) {
  IdentityPolicy p;
  VORERERO_RETURN_IF_ERROR(p.UnmarshalText(text));
  return p;
}

// Size is taken from its own column and not recomputed from the policy text, so whoever writes the
// row must keep the two in step.
Result<UserPolicyModel> UserPolicyFromRow(const pdb::Row& row) {
  UserPolicyModel m;
  VORERERO_TRY(m.UserID, row.Get<UUID>("user_id"));
  VORERERO_TRY(m.Name, row.Get<std::string>("name"));
  VORERERO_TRY(m.Policy, readIdentityPolicy(row));
  VORERERO_TRY(m.Size, row.Get<int32_t>("size"));
  return m;
}

Result<GroupModel> GroupFromRow(const pdb::Row& row) {
  GroupModel g;
  VORERERO_TRY(g.ID, row.Get<UUID>("id"));
  VORERERO_TRY(g.AWSID, row.Get<std::string>("awsid"));
  VORERERO_TRY(g.Arn, row.Get<std::string>("arn"));
  VORERERO_TRY(g.CiName, row.Get<std::string>("ci_name"));
  VORERERO_TRY(g.Name, row.Get<std::string>("name"));
  VORERERO_TRY(g.Path, row.Get<std::string>("path"));
  VORERERO_TRY(g.CreateDate, row.Get<TimePoint>("create_date"));
  return g;
}

// Arn joins its parts without separators, so path must bring its own slashes: name "Devs" with
// path "/x/" gives "arn:aws:iam::vorerero:group/x/Devs" and the CiName "devs".
GroupModel NewGroupModel(std::string_view name, std::string_view path) {
  GroupModel g;
  g.ID = UUID::NewRandom();
  g.AWSID = newID("AGPA");
  g.Arn = Arn("group", path, name);
  g.CiName = CiName(name);
  g.Name = std::string(name);
  g.Path = std::string(path);
  g.CreateDate = Now();
  return g;
}

// Changes only the record in memory and returns the columns the caller has to write. ID, AWSID and
// CreateDate stay, so memberships and policies that refer to the group by ID survive a rename.
std::vector<std::string> UpdateGroupModel(GroupModel& g, std::string_view path, std::string_view name) {
  g.Arn = Arn("group", path, name);
  g.Path = std::string(path);
  g.Name = std::string(name);
  g.CiName = CiName(name);
  return {"arn", "name", "ci_name", "path"};
}

Result<GroupPolicyModel> GroupPolicyFromRow(const pdb::Row& row) {
  GroupPolicyModel m;
  VORERERO_TRY(m.GroupID, row.Get<UUID>("group_id"));
  VORERERO_TRY(m.Name, row.Get<std::string>("name"));
  VORERERO_TRY(m.Policy, readIdentityPolicy(row));
  VORERERO_TRY(m.Size, row.Get<int32_t>("size"));
  return m;
}

Result<ManagedPolicyVersionModel> ManagedPolicyModel::NewVersion(std::string_view document, bool setAsDefault) {
  VORERERO_TRY(auto parsed, ParseIdentityPolicy(document));
  // The counter holds the last number issued: it starts at 0, so the first call raises it to 1 and
  // names the version "v1". The changed policy must be stored along with the version, or a later
  // load would issue the same number again.
  ++NextVersionNumber;
  ManagedPolicyVersionModel v;
  v.PolicyID = ID;
  v.VersionID = fmt::format("v{}", NextVersionNumber);
  v.CreateDate = Now();
  v.Policy = std::move(parsed);
  // Without setAsDefault the earlier default stays, which for a new policy is an empty id.
  // UpdateDate moves in both cases.
  if (setAsDefault) DefaultVersionID = v.VersionID;
  UpdateDate = v.CreateDate;
  return v;
}

Result<ManagedPolicyModel> ManagedPolicyFromRow(const pdb::Row& row) {
  ManagedPolicyModel m;
  VORERERO_TRY(m.ID, row.Get<UUID>("id"));
  VORERERO_TRY(m.AWSID, row.Get<std::string>("awsid"));
  VORERERO_TRY(m.Arn, row.Get<std::string>("arn"));
  VORERERO_TRY(m.Name, row.Get<std::string>("name"));
  VORERERO_TRY(m.Path, row.Get<std::string>("path"));
  VORERERO_TRY(m.DefaultVersionID, row.Get<std::string>("default_version_id"));
  // A null description becomes an empty string, so the record can't tell the two apart.
  VORERERO_TRY(auto d, row.Get<std::optional<std::string>>("description"));
  m.Description = d.value_or("");
  VORERERO_TRY(m.CreateDate, row.Get<TimePoint>("create_date"));
  VORERERO_TRY(m.UpdateDate, row.Get<std::optional<TimePoint>>("update_date"));
  VORERERO_TRY(m.NextVersionNumber, row.Get<int32_t>("next_version_number"));
  return m;
}

Result<ManagedPolicyVersionModel> PolicyVersionFromRow(const pdb::Row& row) {
  ManagedPolicyVersionModel v;
  VORERERO_TRY(v.PolicyID, row.Get<UUID>("policy_id"));
  VORERERO_TRY(v.VersionID, row.Get<std::string>("version_id"));
  VORERERO_TRY(v.CreateDate, row.Get<TimePoint>("create_date"));
  VORERERO_TRY(v.Policy, readIdentityPolicy(row));
  return v;
}

Result<NewManagedPolicy> NewManagedPolicyModel(std::string_view description, std::string_view path,
                                               std::string_view document, std::string_view name, bool setAsDefault) {
  NewManagedPolicy n;
  n.Policy.Arn = Arn("policy", path, name);
  n.Policy.ID = UUID::NewRandom();
  n.Policy.AWSID = newID("ANPA");
  n.Policy.Path = std::string(path);
  n.Policy.Name = std::string(name);
  n.Policy.Description = std::string(description);
  n.Policy.CreateDate = Now();
  n.Policy.UpdateDate = n.Policy.CreateDate;
  // This has to follow the ID assignment, because NewVersion copies ID into the version's
  // PolicyID. It also replaces the UpdateDate set above. A document that fails to parse discards
  // the whole pair.
  VORERERO_TRY(n.Version, n.Policy.NewVersion(document, setAsDefault));
  return n;
}

Result<BucketPolicyModel> BucketPolicyFromRow(const pdb::Row& row) {
  BucketPolicyModel m;
  VORERERO_TRY(m.Bucket, row.Get<std::string>("bucket"));
  VORERERO_TRY(auto j, row.Get<pdb::Json>("policy"));
  // The bucket is read before this point because the parser takes its name. The parser can return
  // a policy, an error or both, and the row is accepted only with a policy and no error.
  auto parsed = vorerero::policy::ParsePolicyDocument(j.text, m.Bucket);
  if (!parsed.policy) return Unexpected(parsed.err ? parsed.err : errors::New("unreadable bucket policy"));
  if (parsed.err) return Unexpected(parsed.err);
  m.Policy = std::move(parsed.policy);
  VORERERO_TRY(m.Sequence, row.Get<int64_t>("sequence_number"));
  return m;
}

}  // namespace vorerero::iamsys::models
