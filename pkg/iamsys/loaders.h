// The entity loaders every operation and the decision use. A missing row is
// a ServiceError with the loader's not-found code carrying pdb::ErrNoRows;
// any other database failure is code 175.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/iamsys/errors.h"
#include "pkg/iamsys/models/policies.h"
#include "pkg/iamsys/querier.h"

namespace vorerero::iamsys {

// The database failure err as code 175.
inline Error dbError(const Error& err) { return ServiceError{code::kDatabase, err}; }
// A statement's failure as code 175.
inline Error dbFailure(const Result<int64_t>& r) { return r ? Error() : dbError(r.error()); }
// A database result, its failure as code 175.
template <class T>
Result<T> dbResult(Result<T> r) {
  if (!r) return Unexpected(dbError(r.error()));
  return r;
}

// By the lower-cased name (21).
Result<models::UserModel> loadUserByName(const Querier& q, std::string_view name);
// By the id text (21).
Result<models::UserModel> loadUserByID(const Querier& q, std::string_view id);
// The key (141), then its owner (21).
Result<models::UserModel> loadUserByAccessKeyID(const Querier& q, std::string_view keyID);
// The calling user: the one its authentication named (a console login
// carries no access key), else the owner of its key.
Result<models::UserModel> loadCallingUser(const Querier& q, std::string_view userName, std::string_view keyID);
// By the lower-cased name (22).
Result<models::GroupModel> loadGroupByName(const Querier& q, std::string_view name);
// By the exact ARN (134).
Result<models::ManagedPolicyModel> loadManagedPolicyByArn(const Querier& q, std::string_view arn);
// The boundary's managed policy; the database error unchanged.
Result<models::ManagedPolicyModel> loadPermissionsBoundaryManagedPolicy(const Querier& q,
                                                                        const models::PermissionsBoundaryModel& b);
// By the exact id (141).
Result<models::AccessKeyModel> loadAccessKeyByID(const Querier& q, std::string_view keyID);
// The user's profile (136).
Result<models::LoginProfileModel> loadLoginProfile(const Querier& q, const models::UserModel& user);
Result<bool> userHasLoginProfile(const Querier& q, const models::UserModel& user);
Result<bool> userHasAccessKeys(const Querier& q, const models::UserModel& user);
// Every key row of the user, in the database's order.
Result<std::vector<models::AccessKeyModel>> loadUserAccessKeyRows(const Querier& q, const models::UserModel& user);

// Whether sql (a SELECT EXISTS) holds; failures are 175.
template <class... A>
Result<bool> exists(const Querier& q, std::string_view sql, const A&... args) {
  VORERERO_TRY(auto row, dbResult(q.QueryRow(sql, args...)));
  return dbResult(row.template Get<bool>(0));
}

}  // namespace vorerero::iamsys
