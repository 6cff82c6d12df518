// Managed policies and the permission summary: ListPolicies,
// SearchPoliciesByPolicyName, GetPolicy, ListPolicyVersions,
// ListEntitiesForPolicy, GetPolicyVersion, SetDefaultPolicyVersion,
// CreatePolicy, DeletePolicies, EditPolicy, DeletePolicyVersion,
// GetNewUserPermissionsSummary.
#include "cmd/webrpc/identity_frame.h"
#include "cmd/webrpc/json_time.h"
#include "cmd/webrpc/web_handlers.h"
#include "pkg/iamsys/console.h"

namespace vorerero::cmd::webrpc {

namespace {

// Same shape as the reply for groups, with [] for no policies. Both the plain listing and the
// search answer through it.
nlohmann::ordered_json policiesReply(const std::vector<iamsys::PolicyOutput>& policies, bool truncated,
                                     const std::string& marker) {
  return {
      {"policies", entries(policies, managedPolicyEntry, false)}, {"isTruncated", truncated}, {"outMarker", marker}};
}

// The keys keep the order they are added in, so document stands between createDate and
// isDefaultVersion, and is absent when the store gave none.
nlohmann::ordered_json versionReply(const iamsys::PolicyVersionOutput& v) {
  nlohmann::ordered_json reply = {{"versionId", v.VersionID}, {"createDate", rfc3339(v.CreateDate)}};
  if (!v.Document.empty()) reply["document"] = v.Document;
  reply["isDefaultVersion"] = v.IsDefaultVersion;
  return reply;
}

// A row of the permission summary, unless one of the same type names the
// same group or the same policy.
void addUserPermission(const std::string& type, const std::string& name, const std::string& arn,
                       nlohmann::ordered_json& reply) {
  // The value starts as null and turns into a list at the first push_back, so a summary without
  // rows stays null.
  nlohmann::ordered_json& rows = reply["userPermissions"];
  if (rows.is_array()) {
    for (const auto& row : rows) {
      // Rows of different types are not compared, so a group and a policy cannot hide each other.
      if (row["type"] != type) continue;
      // The test for an empty name matters: a policy row has no name and reads as "" here, so
      // without it a second policy, also given with an empty name, would match the first and be
      // dropped. The ARN test below guards group rows in the same way.
      if (!name.empty() && row.value("name", "") == name) return;
      if (!arn.empty() && row.value("arn", "") == arn) return;
    }
  }
  // Only the part that was given is written: a group row has a name and no arn, a policy row the
  // reverse. The lookups above therefore read with a default.
  nlohmann::ordered_json row = {{"type", type}};
  if (!name.empty()) row["name"] = name;
  if (!arn.empty()) row["arn"] = arn;
  rows.push_back(std::move(row));
}

// Adds the groups and attached policies of a user to copy; the reply's
// description and warning on a failure, which ends the summary.
bool addCopiedUser(const identityCall& call, const std::string& user, nlohmann::ordered_json& reply) {
  // The group listing runs and adds its rows before the policies are listed, so a failure in the
  // second step leaves this user's groups in the reply.
  auto groups = iamsys::ListGroupsForUser(call.ctx, call.auth, "", kMaxListItems, user);
  if (groups.Code != iamsys::code::kNone) {
    // The description says which step failed and the warning why. The caller of this function
    // returns the reply as it stands, without an error object.
    reply["description"] = "List groups for user: ";
    reply["warning"] = iamWarning(groups.Code);
    return false;
  }
  for (const auto& g : groups.Output->Groups) addUserPermission("group", g.GroupName, "", reply);
  auto policies = iamsys::ListAttachedUserPolicies(call.ctx, call.auth, "", kMaxListItems, "", user);
  if (policies.Code != iamsys::code::kNone) {
    reply["description"] = "List policies for user: ";
    reply["warning"] = iamWarning(policies.Code);
    return false;
  }
  // Only the ARN is passed on; it is also what duplicates are recognised by.
  for (const auto& p : policies.Output->AttachedPoliciesOutputList) addUserPermission("policy", "", p.PolicyArn, reply);
  return true;
}

}  // namespace

// A list of names takes precedence: the marker, page size and prefix are then not used, and the
// answer is one complete page.
Reply vorereroWebHandlers::ListPolicies(Call& c, const VorereroListPoliciesArgs& a) const {
  auto call = identifyCaller(c, "ListPolicies");
  if (!call) return std::unexpected(call.error());
  if (!a.PolicyNames.empty()) {
    auto named = iamsys::GetManagedPoliciesByName(call->ctx, call->auth, a.PolicyNames);
    if (named.Code != iamsys::code::kNone) return iamFailed(named.Code);
    return policiesReply(*named.Output, false, "");
  }
  auto page = iamsys::ListPolicies(call->ctx, call->auth, a.Marker, a.MaxItems, false, a.Prefix, "", "");
  if (page.Code != iamsys::code::kNone) return iamFailed(page.Code);
  return policiesReply(page.Output->Policies, page.Output->IsTruncated, page.Output->Marker);
}

// Follows the pages to the end and keeps the names that hold the search text, case-sensitive; an
// empty text keeps all of them.
Reply vorereroWebHandlers::SearchPoliciesByPolicyName(Call& c, const VorereroSearchPoliciesArgs& a) const {
  auto call = identifyCaller(c, "SearchPoliciesByPolicyName");
  if (!call) return std::unexpected(call.error());
  auto found = searchByName<iamsys::ListPoliciesOutput>(
      [&](const std::string& marker) {
        return iamsys::ListPolicies(call->ctx, call->auth, marker, kMaxListItems, false, "", "", "");
      },
      &iamsys::ListPoliciesOutput::Policies, &iamsys::PolicyOutput::PolicyName, a.PolicySearch);
  if (found.Code != iamsys::code::kNone) return iamFailed(found.Code);
  return policiesReply(*found.Output, false, "");
}

// Looks in one place only, chosen by the arguments: the user's inline policies if a user is named,
// else the group's, else the managed ones. With both a user and a group given, the user wins, and
// a miss does not fall through to the next place.
Reply vorereroWebHandlers::GetPolicy(Call& c, const GetPolicyArgs& a) const {
  auto call = identifyCaller(c, "GetPolicy");
  if (!call) return std::unexpected(call.error());
  if (!a.UserName.empty()) {
    // The policy name comes before the user here, while GetGroupPolicy below takes the group
    // before the policy. All are texts, so copying one call's order to the other compiles and asks
    // for the wrong thing.
    auto p = iamsys::GetUserPolicy(call->ctx, call->auth, a.PolicyName, a.UserName);
    if (p.Code != iamsys::code::kNone) return iamFailed(p.Code);
    return nlohmann::ordered_json{{"policy", inlinePolicyEntry(p.Output->PolicyName, p.Output->PolicyDocument)}};
  }
  if (!a.GroupName.empty()) {
    auto p = iamsys::GetGroupPolicy(call->ctx, call->auth, a.GroupName, a.PolicyName);
    if (p.Code != iamsys::code::kNone) return iamFailed(p.Code);
    return nlohmann::ordered_json{{"policy", inlinePolicyEntry(p.Output->PolicyName, p.Output->PolicyDocument)}};
  }
  // The request has only a name, but the store reads managed policies by ARN, so the name is
  // resolved first; if that fails, its code is the answer.
  auto [arn, code] = iamsys::GetPolicyArn(call->ctx, a.PolicyName);
  if (code != iamsys::code::kNone) return iamFailed(code);
  auto p = iamsys::GetPolicy(call->ctx, call->auth, arn);
  if (p.Code != iamsys::code::kNone) return iamFailed(p.Code);
  // The entry shows 0 here whatever count the store returned.
  p.Output->PermissionsBoundaryUsageCount = 0;
  return nlohmann::ordered_json{{"policy", managedPolicyEntry(*p.Output)}};
}

Reply vorereroWebHandlers::ListPolicyVersions(Call& c, const PolicyNameArgs& a) const {
  auto call = identifyCaller(c, "ListPolicyVersions");
  if (!call) return std::unexpected(call.error());
  auto [arn, code] = iamsys::GetPolicyArn(call->ctx, a.PolicyName);
  if (code != iamsys::code::kNone) return iamFailed(code);
  auto versions = iamsys::ListPolicyVersions(call->ctx, call->auth, "", kMaxListItems, arn);
  if (versions.Code != iamsys::code::kNone) return iamFailed(versions.Code);
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  // Only the ids are sent. The first push creates the key, so a policy with no versions gives an
  // empty object without "versions".
  for (const auto& v : versions.Output->Versions) reply["versions"].push_back(v.VersionID);
  return reply;
}

Reply vorereroWebHandlers::ListEntitiesForPolicy(Call& c, const PolicyNameArgs& a) const {
  auto call = identifyCaller(c, "ListEntitiesForPolicy");
  if (!call) return std::unexpected(call.error());
  auto [arn, code] = iamsys::GetPolicyArn(call->ctx, a.PolicyName);
  if (code != iamsys::code::kNone) return iamFailed(code);
  auto used = iamsys::ListEntitiesForPolicy(call->ctx, call->auth, "", "", kMaxListItems, "", arn, "");
  if (used.Code != iamsys::code::kNone) return iamFailed(used.Code);
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  // Each kind gets its key only when something of that kind is attached. A policy used by the
  // group dev alone gives {"attachedGroups":["dev"]}, and an unused one gives {}.
  for (const auto& g : used.Output->PolicyGroups) reply["attachedGroups"].push_back(g.GroupName);
  for (const auto& r : used.Output->PolicyRoles) reply["attachedRoles"].push_back(r.RoleName);
  for (const auto& u : used.Output->PolicyUsers) reply["attachedUsers"].push_back(u.UserName);
  return reply;
}

Reply vorereroWebHandlers::GetPolicyVersion(Call& c, const PolicyVersionArgs& a) const {
  auto call = identifyCaller(c, "GetPolicyVersion");
  if (!call) return std::unexpected(call.error());
  // Takes the ARN straight from the request, unlike the methods above that resolve a policy name
  // first.
  auto v = iamsys::GetPolicyVersion(call->ctx, call->auth, a.PolicyArn, a.VersionID);
  if (v.Code != iamsys::code::kNone) return iamFailed(v.Code);
  return versionReply(*v.Output);
}

Reply vorereroWebHandlers::SetDefaultPolicyVersion(Call& c, const PolicyVersionArgs& a) const {
  auto call = identifyCaller(c, "SetDefaultPolicyVersion");
  if (!call) return std::unexpected(call.error());
  if (auto code = iamsys::SetDefaultPolicyVersion(call->ctx, call->auth, a.PolicyArn, a.VersionID);
      code != iamsys::code::kNone) {
    return iamFailed(code);
  }
  // The store returns only a code, so the id is the one the client asked for.
  return nlohmann::ordered_json{{"versionId", a.VersionID}};
}

Reply vorereroWebHandlers::CreatePolicy(Call& c, const CreatePolicyArgs& a) const {
  auto call = identifyCaller(c, "CreatePolicy");
  if (!call) return std::unexpected(call.error());
  // Description, prefix, body and name go in this order, and the name comes last; check it when
  // changing the call, as the arguments are easily mixed up.
  auto p = iamsys::CreatePolicy(call->ctx, call->auth, a.Description, a.Prefix, a.Body, a.PolicyName);
  if (p.Code != iamsys::code::kNone) return iamFailed(p.Code);
  return nlohmann::ordered_json{{"policyName", p.Output->PolicyName}};
}

// The first policy the store refuses ends the batch. For ARNs A, B, C with B in use, A is gone, B
// is named in policyArnFail and C is left untouched.
Reply vorereroWebHandlers::DeletePolicies(Call& c, const DeletePoliciesArgs& a) const {
  auto call = identifyCaller(c, "DeletePolicies");
  if (!call) return std::unexpected(call.error());
  // The versions go with the policy in one step of the store, which
  // refuses a policy in use before it deletes any of them.
  return runBatch(a.PolicyArns, nlohmann::ordered_json::array(), "policiesArnDeleted", "policyArnFail",
                  [&](const std::string& arn) { return iamsys::DeletePolicyWithVersions(call->ctx, call->auth, arn); });
}

// Picks its target as GetPolicy does: the user's inline policy, else the group's, else the managed
// policy given by ARN. An inline policy is written under its name, while a managed one gets a new
// version and keeps its ARN.
Reply vorereroWebHandlers::EditPolicy(Call& c, const EditPolicyArgs& a) const {
  auto call = identifyCaller(c, "EditPolicy");
  if (!call) return std::unexpected(call.error());
  iamsys::APIErrorCode code = iamsys::code::kNone;
  if (!a.UserName.empty()) {
    // The user comes last in this call, but in the one for groups below the group comes first.
    code = iamsys::PutUserPolicy(call->ctx, call->auth, a.PolicyBody, a.PolicyName, a.UserName);
  } else if (!a.GroupName.empty()) {
    code = iamsys::PutGroupPolicy(call->ctx, call->auth, a.GroupName, a.PolicyBody, a.PolicyName);
  } else {
    auto v = iamsys::CreatePolicyVersion(call->ctx, call->auth, a.PolicyArn, a.PolicyBody, true);
    if (v.Code != iamsys::code::kNone) return iamFailed(v.Code);
    // This branch answers by itself because it has a version's id and date to report. policyName
    // is empty, as the policy was addressed by its ARN.
    return nlohmann::ordered_json{{"policyName", ""},
                                  // The store's answer carries no document: the version's is the one given.
                                  {"policyBody", v.Output->Document.empty() ? a.PolicyBody : v.Output->Document},
                                  {"versionId", v.Output->VersionID},
                                  {"createDate", rfc3339(v.Output->CreateDate)},
                                  {"isDefaultVersion", v.Output->IsDefaultVersion}};
  }
  // Reached by the two inline branches only; the managed one has already returned.
  if (code != iamsys::code::kNone) return iamFailed(code);
  // An inline policy has no versions here, so these keys hold an empty id, a default time and
  // false. They are still sent, so a client reads the same record for both kinds.
  return nlohmann::ordered_json{{"policyName", a.PolicyName},
                                {"policyBody", a.PolicyBody},
                                {"versionId", ""},
                                {"createDate", rfc3339(iamsys::TimePoint{})},
                                {"isDefaultVersion", false}};
}

Reply vorereroWebHandlers::DeletePolicyVersion(Call& c, const PolicyVersionArgs& a) const {
  auto call = identifyCaller(c, "DeletePolicyVersion");
  if (!call) return std::unexpected(call.error());
  // Whether this version may be deleted is left to the store, whose refusal is sent as the error.
  if (auto code = iamsys::DeletePolicyVersion(call->ctx, call->auth, a.PolicyArn, a.VersionID);
      code != iamsys::code::kNone) {
    return iamFailed(code);
  }
  return nlohmann::ordered_json{{"versionId", a.VersionID}};
}

// Collects the rows in a fixed order: copied users first, then the named groups, then the named
// policies, each dropped if already present. If user u is in group dev and the request copies u
// and names dev and ops, the result has dev once, followed by ops.
Reply vorereroWebHandlers::GetNewUserPermissionsSummary(Call& c, const GetNewUserPermissionsSummaryArgs& a) const {
  auto call = identifyCaller(c, "GetNewUserPermissionsSummary");
  if (!call) return std::unexpected(call.error());
  nlohmann::ordered_json reply = {{"userPermissions", nullptr}, {"description", ""}, {"warning", ""}};
  for (const std::string& user : a.CopyUserNames) {
    // Empty user names are skipped. A user that cannot be read ends the summary at once with a
    // normal reply: it holds the rows so far plus the description and warning, and the named
    // groups and policies are not added.
    if (!user.empty() && !addCopiedUser(*call, user, reply)) return reply;
  }
  // Groups are matched by name and policies by ARN, so each call leaves the other argument empty.
  // These names are not looked up in the store.
  for (const std::string& g : a.GroupNames) addUserPermission("group", g, "", reply);
  for (const std::string& arn : a.PolicyArns) addUserPermission("policy", "", arn, reply);
  return reply;
}

}  // namespace vorerero::cmd::webrpc
