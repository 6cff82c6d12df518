// Users: ListUsers, SearchUsersByName, GetUser, ListUserPolicies,
// ListUserGroups, CreateUser, UpdateUser, DeleteUsers, DetachUserPolicies,
// DeleteUserPolicies, RemoveUserFromGroups, AttachUserPolicies,
// AddUserToGroups.
#include "cmd/webrpc/identity_frame.h"
#include "cmd/webrpc/json_time.h"
#include "cmd/webrpc/web_handlers.h"
#include "pkg/base/ascii.h"

namespace vorerero::cmd::webrpc {

namespace {

// {"users", "outMarker", "isTruncated"} of a listing or a search.
nlohmann::ordered_json usersReply(const std::vector<iamsys::UserOutput>& users, const std::string& marker,
                                  bool truncated) {
  // ordered_json writes the keys in the order given here; a plain nlohmann::json would sort them
  // by name.
  return {{"users", entries(users, userEntry, false)}, {"outMarker", marker}, {"isTruncated", truncated}};
}

// CreateUser's report of a failed attachment or membership: true when
// code is one (the reply then says which step failed and why).
bool handleCreateUserError(iamsys::APIErrorCode code, nlohmann::ordered_json& reply, const std::string& userName,
                           const std::string& step, const std::string& detail) {
  // Success leaves the reply untouched, so the caller's loop simply goes on to the next item.
  if (code == iamsys::code::kNone) return false;
  // Only three keys are overwritten. A secret key or reset flag that an earlier step put in the
  // reply stays there, so the caller still receives it along with the warning.
  reply["userName"] = userName;
  // A failed policy "p2" reads "Attach policy: Attach p2", a failed group "devs" reads "Add to
  // group: devs".
  reply["description"] = step + ": " + detail;
  reply["warning"] = iamWarning(code);
  return true;
}

}  // namespace

// Shows the pattern the other methods here follow: identifyCaller comes first and its error ends
// the method, then its ctx and auth go into each iamsys call. Output is read only after Code has
// been found to be kNone.
Reply vorereroWebHandlers::ListUsers(Call& c, const VorereroListUsersArgs& a) const {
  auto call = identifyCaller(c, "ListUsers");
  if (!call) return std::unexpected(call.error());
  auto page = iamsys::ListUsers(call->ctx, call->auth, a.Marker, a.MaxItems, a.Prefix);
  if (page.Code != iamsys::code::kNone) return iamFailed(page.Code);
  return usersReply(page.Output->Users, page.Output->Marker, page.Output->IsTruncated);
}

Reply vorereroWebHandlers::SearchUsersByName(Call& c, const VorereroSearchUsersArgs& a) const {
  auto call = identifyCaller(c, "SearchUsersByName");
  if (!call) return std::unexpected(call.error());
  // The lambda fetches one page from a given marker, with the largest page size and no prefix. The
  // two member pointers say where a page keeps its users and which field is compared with the
  // search text.
  auto found = searchByName<iamsys::ListUsersOutput>(
      [&](const std::string& marker) { return iamsys::ListUsers(call->ctx, call->auth, marker, kMaxListItems, ""); },
      &iamsys::ListUsersOutput::Users, &iamsys::UserOutput::UserName, a.NameSearch);
  if (found.Code != iamsys::code::kNone) return iamFailed(found.Code);
  // The search spans the pages by itself, so there is no marker to hand out and nothing left to
  // fetch.
  return usersReply(*found.Output, "", false);
}

Reply vorereroWebHandlers::GetUser(Call& c, const UserNameArgs& a) const {
  auto call = identifyCaller(c, "GetUser");
  if (!call) return std::unexpected(call.error());
  auto user = iamsys::GetUser(call->ctx, call->auth, a.UserName);
  if (user.Code != iamsys::code::kNone) return iamFailed(user.Code);
  nlohmann::ordered_json entry = userEntry(*user.Output);
  // Added only when the user has such a time, so its absence from the reply means there is none;
  // the test also guards the dereference.
  if (user.Output->PasswordLastUsed) entry["passwordLastUsed"] = rfc3339(*user.Output->PasswordLastUsed);
  return nlohmann::ordered_json{{"user", std::move(entry)}};
}

Reply vorereroWebHandlers::ListUserPolicies(Call& c, const ListUserPoliciesArgs& a) const {
  auto call = identifyCaller(c, "ListUserPolicies");
  if (!call) return std::unexpected(call.error());
  // The three callbacks hold the arguments and the call by reference, so they are valid only while
  // this method runs. ownerPolicies chooses the limit for the two listings and passes it back in
  // as max, which is why a.MaxItems is not used inside them.
  return ownerPolicies(
      *call, a.MaxItems,
      {.inlineNames =
           [&](int64_t max) { return iamsys::ListUserPolicies(call->ctx, call->auth, a.Marker, max, a.UserName); },
       .inlineDocument =
           [&](const std::string& name) {
             // Here the policy name comes before the user name; both are strings, so a swap would
             // compile.
             auto p = iamsys::GetUserPolicy(call->ctx, call->auth, name, a.UserName);
             if (p.Code != iamsys::code::kNone) return iamsys::Answer<std::string>{.Code = p.Code};
             // Moved because the answer is a local that ends with this call. Code keeps its
             // default, in contrast to the failure branch above, which sets nothing but the code.
             return iamsys::Answer<std::string>{.Output = std::move(p.Output->PolicyDocument)};
           },
       .attached =
           [&](int64_t max) {
             return iamsys::ListAttachedUserPolicies(call->ctx, call->auth, a.Marker, max, a.Prefix, a.UserName);
           }});
}

Reply vorereroWebHandlers::ListUserGroups(Call& c, const ListUserPoliciesArgs& a) const {
  auto call = identifyCaller(c, "ListUserGroups");
  if (!call) return std::unexpected(call.error());
  auto page = iamsys::ListGroupsForUser(call->ctx, call->auth, a.Marker, a.MaxItems, a.UserName);
  if (page.Code != iamsys::code::kNone) return iamFailed(page.Code);
  // Reports whether more groups exist but, unlike usersReply, carries no marker.
  return nlohmann::ordered_json{{"groups", entries(page.Output->Groups, groupEntry, true)},
                                {"isTruncated", page.Output->IsTruncated}};
}

// Failures are answered in two ways. If the user, the login profile or the access key cannot be
// made, the reply is an error; once those are done, a failed policy or group gives a normal reply
// with "description" and "warning" filled in.
Reply vorereroWebHandlers::CreateUser(Call& c, const CreateUserArgs& a) const {
  auto call = identifyCaller(c, "CreateUser");
  if (!call) return std::unexpected(call.error());
  auto user = iamsys::CreateUser(call->ctx, call->auth, a.Prefix, "", {}, a.UserName);
  if (user.Code != iamsys::code::kNone) return iamFailed(user.Code);
  // All five keys are set at the start so that the reply has the same shape and order whichever
  // steps run; later steps assign to existing keys.
  nlohmann::ordered_json reply = {{"userName", user.Output->UserName},
                                  {"secretKey", ""},
                                  {"requirePasswordReset", false},
                                  {"description", ""},
                                  {"warning", ""}};
  if (a.CreateLoginProfile) {
    auto profile =
        iamsys::CreateLoginProfile(call->ctx, call->auth, a.CustomPassword, a.RequirePasswordReset, a.UserName);
    if (profile.Code != iamsys::code::kNone) return iamFailed(profile.Code);
    // Taken from the profile that was stored, not from the request.
    reply["requirePasswordReset"] = profile.Output->PasswordResetRequired;
  }
  if (a.GenerateAccessKeys) {
    auto key = iamsys::CreateAccessKey(call->ctx, call->auth, a.UserName);
    if (key.Code != iamsys::code::kNone) return iamFailed(key.Code);
    reply["secretKey"] = key.Output->SecretAccessKey;
  }
  // The first failure ends the method. With policies p1, p2 and p3 and a failure on p2, p1 stays
  // attached, p3 is not tried and no group is joined.
  for (const std::string& arn : a.PolicyArns) {
    iamsys::APIErrorCode code = iamsys::AttachUserPolicy(call->ctx, call->auth, arn, a.UserName);
    if (handleCreateUserError(code, reply, a.UserName, "Attach policy", "Attach " + arn)) return reply;
  }
  // Reached only when each policy was attached, so a warning about a group also tells that the
  // policies are in place.
  for (const std::string& group : a.GroupNames) {
    iamsys::APIErrorCode code = iamsys::AddUserToGroup(call->ctx, call->auth, group, a.UserName);
    if (handleCreateUserError(code, reply, a.UserName, "Add to group", group)) return reply;
  }
  return reply;
}

Reply vorereroWebHandlers::UpdateUser(Call& c, const UpdateUserArgs& a) const {
  auto call = identifyCaller(c, "UpdateUser");
  if (!call) return std::unexpected(call.error());
  // The arguments run from new to old: new path, new name, then the present name that finds the
  // user.
  if (auto code = iamsys::UpdateUser(call->ctx, call->auth, a.NewPath, a.NewUserName, a.UserName);
      code != iamsys::code::kNone) {
    return iamFailed(code);
  }
  return nlohmann::ordered_json{{"uiVersion", ""}};
}

Reply vorereroWebHandlers::DeleteUsers(Call& c, const DeleteUserArgs& a) const {
  auto call = identifyCaller(c, "DeleteUsers");
  if (!call) return std::unexpected(call.error());
  // "Alice" becomes "alice" here, and runBatch is given only the lower-cased names.
  std::vector<std::string> names;
  names.reserve(a.UserNames.size());
  for (const std::string& n : a.UserNames) names.push_back(ascii::ToLower(n));
  // Starts from null where the other batches start from an empty array; JSON writes these
  // differently, as null and [], so a change here can be seen by the console.
  return runBatch(names, nullptr, "userNamesDeleted", "userNameFail",
                  [&](const std::string& name) { return iamsys::DeleteUser(call->ctx, call->auth, name); });
}

Reply vorereroWebHandlers::DetachUserPolicies(Call& c, const DetachUserPoliciesArgs& a) const {
  auto call = identifyCaller(c, "DetachUserPolicies");
  if (!call) return std::unexpected(call.error());
  // DetachUserPolicy takes the user before the policy, while DeleteUserPolicy and AttachUserPolicy
  // take the policy first. Check the order when copying one of these lambdas.
  return runBatch(
      a.Items, nlohmann::ordered_json::array(), "policyArnsDeleted", "policyArnFail",
      [&](const std::string& arn) { return iamsys::DetachUserPolicy(call->ctx, call->auth, a.Owner, arn); });
}

Reply vorereroWebHandlers::DeleteUserPolicies(Call& c, const DeleteUserPoliciesArgs& a) const {
  auto call = identifyCaller(c, "DeleteUserPolicies");
  if (!call) return std::unexpected(call.error());
  return runBatch(
      a.Items, nlohmann::ordered_json::array(), "inlinePoliciesDeleted", "policyNameFail",
      [&](const std::string& name) { return iamsys::DeleteUserPolicy(call->ctx, call->auth, name, a.Owner); });
}

Reply vorereroWebHandlers::RemoveUserFromGroups(Call& c, const UserGroupsBatchArgs& a) const {
  auto call = identifyCaller(c, "RemoveUserFromGroups");
  if (!call) return std::unexpected(call.error());
  // One user against many groups: Items supplies the group for each call and Owner stays the same.
  return runBatch(a.Items, nlohmann::ordered_json::array(), "groupNamesDeleted", "groupNameFail",
                  [&](const std::string& g) { return iamsys::RemoveUserFromGroup(call->ctx, call->auth, g, a.Owner); });
}

Reply vorereroWebHandlers::AttachUserPolicies(Call& c, const AttachUserPoliciesArgs& a) const {
  auto call = identifyCaller(c, "AttachUserPolicies");
  if (!call) return std::unexpected(call.error());
  nlohmann::ordered_json added = nlohmann::ordered_json::array();
  // The inline policy is written before any managed one, and its failure returns at once, so in
  // that case no managed policy has been attached.
  if (!a.PolicyName.empty()) {
    auto code = iamsys::PutUserPolicy(call->ctx, call->auth, a.PolicyBody, a.PolicyName, a.Owner);
    if (code != iamsys::code::kNone) return iamFailed(code);
    // For user "ann" and policy "readonly" the entry is "ann/readonly", since an inline policy has
    // no ARN to report.
    added.push_back(a.Owner + "/" + a.PolicyName);
  }
  // The batch continues the list begun above, so an inline policy and the managed ones share
  // "policyArnsAdded". With no inline policy the list starts empty.
  return runBatch(a.PolicyArns, std::move(added), "policyArnsAdded", "policyArnFail", [&](const std::string& arn) {
    return iamsys::AttachUserPolicy(call->ctx, call->auth, arn, a.Owner);
  });
}

Reply vorereroWebHandlers::AddUserToGroups(Call& c, const UserGroupsBatchArgs& a) const {
  auto call = identifyCaller(c, "AddUserToGroups");
  if (!call) return std::unexpected(call.error());
  return runBatch(a.Items, nlohmann::ordered_json::array(), "groupNamesAdded", "groupNameFail",
                  [&](const std::string& g) { return iamsys::AddUserToGroup(call->ctx, call->auth, g, a.Owner); });
}

}  // namespace vorerero::cmd::webrpc
