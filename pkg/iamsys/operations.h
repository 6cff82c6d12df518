// The IAM operations as the IAM query API and the web console call them:
// the service must be started (174), the arguments pass their checks (the
// first failing check's code), the defaults are applied, and the service
// body answers one code, 0 with the output record on success.
// Thread safety: any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/iamsys/decision.h"
#include "pkg/iamsys/errors.h"
#include "pkg/iamsys/outputs.h"
#include "pkg/iamsys/validate.h"

namespace vorerero::iamsys {

// An output record, present exactly when Code is 0.
template <class T>
struct Answer {
  // Check Code before reading this. The frames in operation_support.h give no output with a
  // failing code: reading builds its refusals from the code alone, and changing resets an output
  // its body had already filled when the commit or a later step fails.
  std::optional<T> Output;
  // Starts as 0, so a frame that refuses has to set it explicitly.
  APIErrorCode Code = code::kNone;
};

// An empty permissionsBoundary means none. One that is given must be a policy's ARN (67 for a
// user's) and name an existing policy (134). A wholly empty tag is dropped, while a key given
// twice is refused with 148. Names are unique regardless of case: with "bob" present, "BOB"
// answers 23.
Answer<CreateUserOutput> CreateUser(const Context& ctx, const AuthParams& auth, std::string path,
                                    const std::string& permissionsBoundary, const std::vector<Tag>& tags,
                                    const std::string& userName);
// An empty name does not mean the caller here; it answers 21.
Answer<GetUserOutput> GetUser(const Context& ctx, const AuthParams& auth, const std::string& userName);
// maxItems 0 is accepted, while -5 and 1001 answer 47. To continue a listing, pass the Marker of
// the page before.
Answer<ListUsersOutput> ListUsers(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                  int64_t maxItems, std::string pathPrefix);
// An empty newPath or newUserName leaves that part as it is. The user keeps its row and id, and
// bucket policies that name its old ARN are rewritten to the new one.
APIErrorCode UpdateUser(const Context& ctx, const AuthParams& auth, const std::string& newPath,
                        const std::string& newUserName, const std::string& userName);
// Refused with 25 while the user still has access keys, so these go first. The login profile and
// inline policies are removed along with the user.
APIErrorCode DeleteUser(const Context& ctx, const AuthParams& auth, const std::string& userName);
APIErrorCode TagUser(const Context& ctx, const AuthParams& auth, const std::vector<Tag>& tags,
                     const std::string& userName);
APIErrorCode UntagUser(const Context& ctx, const AuthParams& auth, const std::vector<std::string>& tagKeys,
                       const std::string& userName);
// Replaces a policy of the same name. The size limit covers the user's inline policies together,
// and blanks in a document count towards it.
APIErrorCode PutUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyDocument,
                           const std::string& policyName, const std::string& userName);
Answer<GetUserPolicyOutput> GetUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyName,
                                          const std::string& userName);
// Deleting a policy that is not there is a failure (50), so a repeated call does not answer 0.
APIErrorCode DeleteUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyName,
                              const std::string& userName);
Answer<ListUserPoliciesOutput> ListUserPolicies(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                                int64_t maxItems, const std::string& userName);
APIErrorCode PutUserPermissionsBoundary(const Context& ctx, const AuthParams& auth,
                                        const std::string& permissionsBoundary, const std::string& userName);
APIErrorCode DeleteUserPermissionsBoundary(const Context& ctx, const AuthParams& auth, const std::string& userName);

// An empty userName means the caller's own user. A user holds two keys at most; a third answers 8.
Answer<CreateAccessKeyOutput> CreateAccessKey(const Context& ctx, const AuthParams& auth, const std::string& userName);
// With a userName the key must belong to that user (27 otherwise). With an empty one the owner is
// found through the key and need not be the caller.
APIErrorCode DeleteAccessKey(const Context& ctx, const AuthParams& auth, const std::string& accessKeyID,
                             const std::string& userName);
Answer<ListAccessKeysOutput> ListAccessKeys(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                            int64_t maxItems, const std::string& userName);
// The status must be exactly "Active" or "Inactive"; "active" answers 154. The administrator's
// last active key cannot be set inactive (164).
APIErrorCode UpdateAccessKey(const Context& ctx, const AuthParams& auth, const std::string& accessKeyID,
                             const std::string& status, const std::string& userName);

// Without passwordResetRequired the flag is false. Passwords may have 72 bytes at most.
Answer<LoginProfileOutput> CreateLoginProfile(const Context& ctx, const AuthParams& auth, const std::string& password,
                                              std::optional<bool> passwordResetRequired, const std::string& userName);
Answer<LoginProfileOutput> GetLoginProfile(const Context& ctx, const AuthParams& auth, const std::string& userName);
// An empty password keeps the stored one, so the flag can be changed alone.
APIErrorCode UpdateLoginProfile(const Context& ctx, const AuthParams& auth, const std::string& password,
                                std::optional<bool> passwordResetRequired, const std::string& userName);
APIErrorCode DeleteLoginProfile(const Context& ctx, const AuthParams& auth, const std::string& userName);
// Works on the caller's own login profile, so it takes no user name. The new password comes before
// the old one; both are strings, so swapped arguments still compile. Success also clears the reset
// flag.
APIErrorCode ChangePassword(const Context& ctx, const AuthParams& auth, const std::string& newPassword,
                            const std::string& oldPassword);

Answer<ListGroupsForUserOutput> ListGroupsForUser(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                                  int64_t maxItems, const std::string& userName);

Answer<CreateGroupOutput> CreateGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                                      std::string path);
Answer<GetGroupOutput> GetGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                                const std::string& marker, int64_t maxItems);
Answer<ListGroupsOutput> ListGroups(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                    int64_t maxItems, std::string pathPrefix);
APIErrorCode UpdateGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                         const std::string& newGroupName, const std::string& newPath);
APIErrorCode DeleteGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName);
APIErrorCode PutGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                            const std::string& policyDocument, const std::string& policyName);
// The owner comes first here, but last in GetUserPolicy. All are strings, so the compiler does not
// catch a mix-up.
Answer<GetGroupPolicyOutput> GetGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                                            const std::string& policyName);
APIErrorCode DeleteGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                               const std::string& policyName);
// The group name is last here, while GetGroup takes it before the marker.
Answer<ListGroupPoliciesOutput> ListGroupPolicies(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                                  int64_t maxItems, const std::string& groupName);
APIErrorCode AddUserToGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                            const std::string& userName);
APIErrorCode RemoveUserFromGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                                 const std::string& userName);

}  // namespace vorerero::iamsys
