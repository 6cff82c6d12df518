/*
 * Turns lookups by name, ID or ARN into model objects, and database outcomes into service errors.
 * Most single-row loaders go through loadOne, which runs the statement, maps the row and picks
 * between the caller's not-found code and the general database code. Lookups of a user by access
 * key chain two loaders: the key row first, then the owner through its UserID. The existence
 * checks and the key list have no not-found outcome, since no match is a valid answer there.
 * Statements with a column list are function-local statics, formatted once on first use.
 */
#include "pkg/iamsys/loaders.h"

#include <fmt/format.h>

namespace vorerero::iamsys {

using namespace models;

namespace {

// One row mapped by fromRow; no row: notFound with the no-rows error.
template <class T, class F, class... A>
Result<T> loadOne(const Querier& q, APIErrorCode notFound, F fromRow, std::string_view sql, const A&... args) {
  auto row = q.QueryRow(sql, args...);
  if (!row) {
    // Only the no-rows error means absence. Without this test a lost connection would read as a
    // missing user or key.
    if (errors::Is(row.error(), pdb::ErrNoRows)) return Unexpected(Error(ServiceError{notFound, row.error()}));
    return Unexpected(dbError(row.error()));
  }
  auto v = fromRow(*row);
  // A row that is there but fails to map counts as a database failure, not as a missing entity.
  if (!v) return Unexpected(dbError(v.error()));
  return v;
}

}  // namespace

Result<UserModel> loadUserByName(const Querier& q, std::string_view name) {
  static const std::string sql = fmt::format("SELECT {} FROM iam_users WHERE ci_name = $1", kUserColumns);
  // ci_name holds the lower-cased name, so the argument gets the same folding: "Alice" and "ALICE"
  // both look for "alice".
  return loadOne<UserModel>(q, code::kNoSuchUser, UserFromRow, sql, CiName(name));
}

Result<UserModel> loadUserByID(const Querier& q, std::string_view id) {
  static const std::string sql = fmt::format("SELECT {} FROM iam_users WHERE id = $1", kUserColumns);
  // A text that is no UUID names no user (rather than a database error).
  auto uuid = UUID::Parse(id);
  if (!uuid) return Unexpected(Error(ServiceError{code::kNoSuchUser, pdb::ErrNoRows}));
  return loadOne<UserModel>(q, code::kNoSuchUser, UserFromRow, sql, *uuid);
}

Result<UserModel> loadUserByAccessKeyID(const Querier& q, std::string_view keyID) {
  VORERERO_TRY(auto key, loadAccessKeyByID(q, keyID));
  return loadUserByID(q, key.UserID);
}

Result<UserModel> loadCallingUser(const Querier& q, std::string_view userName, std::string_view keyID) {
  // A given name wins and keyID is then not looked at; only an empty name leads to the key lookup.
  if (!userName.empty()) return loadUserByName(q, userName);
  return loadUserByAccessKeyID(q, keyID);
}

Result<GroupModel> loadGroupByName(const Querier& q, std::string_view name) {
  static const std::string sql = fmt::format("SELECT {} FROM iam_groups WHERE ci_name = $1", kGroupColumns);
  return loadOne<GroupModel>(q, code::kNoSuchGroup, GroupFromRow, sql, CiName(name));
}

Result<ManagedPolicyModel> loadManagedPolicyByArn(const Querier& q, std::string_view arn) {
  static const std::string sql =
      fmt::format("SELECT {} FROM iam_managed_policies WHERE arn = $1", kManagedPolicyColumns);
  return loadOne<ManagedPolicyModel>(q, code::kNoSuchPolicy, ManagedPolicyFromRow, sql, arn);
}

Result<ManagedPolicyModel> loadPermissionsBoundaryManagedPolicy(const Querier& q, const PermissionsBoundaryModel& b) {
  static const std::string sql =
      fmt::format("SELECT {} FROM iam_managed_policies WHERE id = $1", kManagedPolicyColumns);
  // Does not go through loadOne: a boundary that points at no policy gives plain pdb::ErrNoRows,
  // without the code 134 that loadManagedPolicyByArn would add.
  VORERERO_TRY(auto row, q.QueryRow(sql, b.PolicyID));
  return ManagedPolicyFromRow(row);
}

Result<AccessKeyModel> loadAccessKeyByID(const Querier& q, std::string_view keyID) {
  static const std::string sql = fmt::format("SELECT {} FROM iam_access_keys WHERE id = $1", kAccessKeyColumns);
  return loadOne<AccessKeyModel>(q, code::kNoSuchAccessKey, AccessKeyFromRow, sql, keyID);
}

Result<LoginProfileModel> loadLoginProfile(const Querier& q, const UserModel& user) {
  static const std::string sql =
      fmt::format("SELECT {} FROM iam_login_profiles WHERE user_id = $1", kLoginProfileColumns);
  return loadOne<LoginProfileModel>(q, code::kNoLoginProfile, LoginProfileFromRow, sql, user.ID);
}

Result<bool> userHasLoginProfile(const Querier& q, const UserModel& user) {
  return exists(q, "SELECT EXISTS (SELECT 1 FROM iam_login_profiles WHERE user_id = $1)", user.ID);
}

Result<bool> userHasAccessKeys(const Querier& q, const UserModel& user) {
  return exists(q, "SELECT EXISTS (SELECT 1 FROM iam_access_keys WHERE user_id = $1)", user.ID);
}

Result<std::vector<AccessKeyModel>> loadUserAccessKeyRows(const Querier& q, const UserModel& user) {
  // There is no ORDER BY, so callers can't count on which key comes first. No rows give an empty
  // vector, not an error.
  static const std::string sql = fmt::format("SELECT {} FROM iam_access_keys WHERE user_id = $1", kAccessKeyColumns);
  auto rows = q.Query(sql, user.ID);
  if (!rows) return Unexpected(dbError(rows.error()));
  auto keys = pdb::MapRows<AccessKeyModel>(*rows, AccessKeyFromRow);
  if (!keys) return Unexpected(dbError(keys.error()));
  return keys;
}

}  // namespace vorerero::iamsys
