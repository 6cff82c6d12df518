// Groups: ListGroups, SearchGroupsByName, GetGroup, ListGroupPolicies,
// CreateGroup, UpdateGroup, DeleteGroups, DetachGroupPolicies,
// DeleteGroupPolicies, AttachGroupPolicies, RemoveGroupUsers, AddGroupUsers.
#include "cmd/webrpc/identity_frame.h"
#include "cmd/webrpc/web_handlers.h"

namespace vorerero::cmd::webrpc {

namespace {

// {"groups", "isTruncated", "outMarker"} of a listing or a search.
nlohmann::ordered_json groupsReply(const std::vector<iamsys::GroupOutput>& groups, bool truncated,
                                   const std::string& marker) {
  // The false makes an empty listing [] rather than null.
  return {{"groups", entries(groups, groupEntry, false)}, {"isTruncated", truncated}, {"outMarker", marker}};
}

// The name part of a policy ARN: after its last "/", or all of it.
std::string policyNameOfArn(const std::string& arn) {
  // "policy/dev/read" gives "read"; a text without a slash is returned whole.
  auto slash = arn.rfind('/');
  return slash == std::string::npos ? arn : arn.substr(slash + 1);
}

}  // namespace

// Sets the pattern of the methods below: identify the caller, return that error unchanged, then
// ask the store and turn its code into an error object. The marker goes back to the client, which
// asks for the next page itself.
Reply vorereroWebHandlers::ListGroups(Call& c, const VorereroListGroupsArgs& a) const {
  auto call = identifyCaller(c, "ListGroups");
  if (!call) return std::unexpected(call.error());
  auto page = iamsys::ListGroups(call->ctx, call->auth, a.Marker, a.MaxItems, a.Prefix);
  if (page.Code != iamsys::code::kNone) return iamFailed(page.Code);
  return groupsReply(page.Output->Groups, page.Output->IsTruncated, page.Output->Marker);
}

// Reads the listing page by page inside one call and filters here, so the store gets an empty
// prefix. An empty search text is found in each name and so returns all groups read.
Reply vorereroWebHandlers::SearchGroupsByName(Call& c, const VorereroSearchGroupsArgs& a) const {
  auto call = identifyCaller(c, "SearchGroupsByName");
  if (!call) return std::unexpected(call.error());
  auto found = searchByName<iamsys::ListGroupsOutput>(
      [&](const std::string& marker) { return iamsys::ListGroups(call->ctx, call->auth, marker, kMaxListItems, ""); },
      &iamsys::ListGroupsOutput::Groups, &iamsys::GroupOutput::GroupName, a.GroupSearch);
  if (found.Code != iamsys::code::kNone) return iamFailed(found.Code);
  // The pages were already followed to their end, so the reply is never marked truncated and has
  // no marker to go on from.
  return groupsReply(*found.Output, false, "");
}

Reply vorereroWebHandlers::GetGroup(Call& c, const GetGroupArgs& a) const {
  auto call = identifyCaller(c, "GetGroup");
  if (!call) return std::unexpected(call.error());
  auto group = iamsys::GetGroup(call->ctx, call->auth, a.GroupName, a.Marker, a.MaxItems);
  if (group.Code != iamsys::code::kNone) return iamFailed(group.Code);
  nlohmann::ordered_json reply = {{"group", groupEntry(group.Output->Group)}};
  // The key is present only when the answer has members; a client must take its absence as none.
  if (!group.Output->Members.Users.empty())
    reply["groupUsers"] = entries(group.Output->Members.Users, userEntry, false);
  return reply;
}

Reply vorereroWebHandlers::ListGroupPolicies(Call& c, const ListGroupPoliciesArgs& a) const {
  auto call = identifyCaller(c, "ListGroupPolicies");
  if (!call) return std::unexpected(call.error());
  // The three sources capture call and a by reference. That holds because ownerPolicies runs them
  // before it returns and keeps none of them.
  return ownerPolicies(
      *call, a.MaxItems,
      {.inlineNames =
           [&](int64_t max) { return iamsys::ListGroupPolicies(call->ctx, call->auth, a.Marker, max, a.GroupName); },
       .inlineDocument =
           [&](const std::string& name) {
             // The store's answer holds the policy with its name, while ownerPolicies wants the
             // document alone, so this repacks it. Both returns spell out the type because a
             // lambda must deduce the same one from each.
             auto p = iamsys::GetGroupPolicy(call->ctx, call->auth, a.GroupName, name);
             if (p.Code != iamsys::code::kNone) return iamsys::Answer<std::string>{.Code = p.Code};
             return iamsys::Answer<std::string>{.Output = std::move(p.Output->PolicyDocument)};
           },
       .attached =
           [&](int64_t max) {
             // max is what ownerPolicies left over after the inline names, not a.MaxItems. The
             // prefix narrows the attached policies only; the inline listing takes none.
             return iamsys::ListAttachedGroupPolicies(call->ctx, call->auth, a.GroupName, a.Marker, max, a.Prefix);
           }});
}

// The group exists once the store has created it, and a policy that fails to attach does not undo
// that: the call still succeeds and reports it. If the second of three ARNs fails, the other two
// are attached and policyNames holds the second's name.
Reply vorereroWebHandlers::CreateGroup(Call& c, const CreateGroupArgs& a) const {
  auto call = identifyCaller(c, "CreateGroup");
  if (!call) return std::unexpected(call.error());
  auto group = iamsys::CreateGroup(call->ctx, call->auth, a.GroupName, a.Prefix);
  if (group.Code != iamsys::code::kNone) return iamFailed(group.Code);
  nlohmann::ordered_json reply = {{"groupName", a.GroupName}, {"policyNames", nullptr}, {"warning", ""}};
  // Unlike a batch, every policy is tried: the reply names each that failed.
  for (const std::string& arn : a.PolicyArns) {
    if (auto code = iamsys::AttachGroupPolicy(call->ctx, call->auth, a.GroupName, arn); code != iamsys::code::kNone) {
      // policyNames starts as null and becomes a list at the first push, so null means that no
      // attachment failed.
      reply["policyNames"].push_back(policyNameOfArn(arn));
      // Each failure overwrites the text, so it belongs to the last name in policyNames.
      reply["warning"] = iamWarning(code);
    }
  }
  return reply;
}

Reply vorereroWebHandlers::UpdateGroup(Call& c, const UpdateGroupArgs& a) const {
  auto call = identifyCaller(c, "UpdateGroup");
  if (!call) return std::unexpected(call.error());
  // The current name comes before the new one; both are texts, so swapping them would still
  // compile.
  if (auto code = iamsys::UpdateGroup(call->ctx, call->auth, a.GroupName, a.NewGroupName, a.NewPath);
      code != iamsys::code::kNone) {
    return iamFailed(code);
  }
  return nlohmann::ordered_json{{"uiVersion", ""}};
}

Reply vorereroWebHandlers::DeleteGroups(Call& c, const DeleteGroupsArgs& a) const {
  auto call = identifyCaller(c, "DeleteGroups");
  if (!call) return std::unexpected(call.error());
  // An empty array is passed as the done list, so a request without names, or one whose first
  // deletion fails, answers [] and not null.
  return runBatch(a.GroupNames, nlohmann::ordered_json::array(), "groupNamesDeleted", "groupNameFail",
                  [&](const std::string& g) { return iamsys::DeleteGroup(call->ctx, call->auth, g); });
}

Reply vorereroWebHandlers::DetachGroupPolicies(Call& c, const DetachGroupPoliciesArgs& a) const {
  auto call = identifyCaller(c, "DetachGroupPolicies");
  if (!call) return std::unexpected(call.error());
  // Owner is the group, and the items are ARNs of managed policies, which are detached and not
  // deleted.
  return runBatch(
      a.Items, nlohmann::ordered_json::array(), "policyArnsDeleted", "policyArnFail",
      [&](const std::string& arn) { return iamsys::DetachGroupPolicy(call->ctx, call->auth, a.Owner, arn); });
}

Reply vorereroWebHandlers::DeleteGroupPolicies(Call& c, const DeleteGroupPoliciesArgs& a) const {
  auto call = identifyCaller(c, "DeleteGroupPolicies");
  if (!call) return std::unexpected(call.error());
  // Here the items are names of inline policies, which belong to the group and are removed with
  // this call.
  return runBatch(a.Items, nlohmann::ordered_json::array(), "inlinePoliciesDeleted", "policyNameFail",
                  [&](const std::string& n) { return iamsys::DeleteGroupPolicy(call->ctx, call->auth, a.Owner, n); });
}

// Does two jobs in order: it writes one inline policy, if a name is given, then attaches the
// managed ones. An empty PolicyName skips the first job, and the body is then not looked at.
Reply vorereroWebHandlers::AttachGroupPolicies(Call& c, const AttachGroupPoliciesArgs& a) const {
  auto call = identifyCaller(c, "AttachGroupPolicies");
  if (!call) return std::unexpected(call.error());
  nlohmann::ordered_json added = nlohmann::ordered_json::array();
  if (!a.PolicyName.empty()) {
    auto code = iamsys::PutGroupPolicy(call->ctx, call->auth, a.Owner, a.PolicyBody, a.PolicyName);
    // A failed write ends the call with an error object before anything is attached, whereas a
    // failed attachment below is reported inside the reply.
    if (code != iamsys::code::kNone) return iamFailed(code);
    // The inline policy has no ARN, so it is listed as "owner/name", such as "dev/read", ahead of
    // the attached ARNs. It stays in the list, and in the store, even if the first attachment
    // fails.
    added.push_back(a.Owner + "/" + a.PolicyName);
  }
  return runBatch(a.PolicyArns, std::move(added), "policyArnsAdded", "policyArnFail", [&](const std::string& arn) {
    return iamsys::AttachGroupPolicy(call->ctx, call->auth, a.Owner, arn);
  });
}

Reply vorereroWebHandlers::RemoveGroupUsers(Call& c, const GroupUsersBatchArgs& a) const {
  auto call = identifyCaller(c, "RemoveGroupUsers");
  if (!call) return std::unexpected(call.error());
  // The store takes the group before the user; with both as texts, a swap would compile unnoticed.
  return runBatch(a.Items, nlohmann::ordered_json::array(), "userNamesDeleted", "userNameFail",
                  [&](const std::string& u) { return iamsys::RemoveUserFromGroup(call->ctx, call->auth, a.Owner, u); });
}

Reply vorereroWebHandlers::AddGroupUsers(Call& c, const GroupUsersBatchArgs& a) const {
  auto call = identifyCaller(c, "AddGroupUsers");
  if (!call) return std::unexpected(call.error());
  // Users added before a failing one stay in the group, so a client can retry from userNameFail
  // on.
  return runBatch(a.Items, nlohmann::ordered_json::array(), "userNamesAdded", "userNameFail",
                  [&](const std::string& u) { return iamsys::AddUserToGroup(call->ctx, call->auth, a.Owner, u); });
}

}  // namespace vorerero::cmd::webrpc
