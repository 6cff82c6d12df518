/*
 * Gives the identity methods their common steps: find the caller, turn the store's outputs into
 * console entries, and run batches. A method first calls identifyCaller and hands the resulting
 * context and caller to its store operations. Store failures become either an error object, which
 * ends the call, or a warning text inside a normal reply, which is how batches report them.
 * ownerPolicies joins both kinds of policy entry into one listing.
 */
#include "cmd/webrpc/identity_frame.h"

#include <algorithm>

#include "cmd/web_context.h"
#include "cmd/webrpc/answers.h"
#include "cmd/webrpc/checks.h"
#include "cmd/webrpc/json_time.h"

namespace vorerero::cmd::webrpc {

// The context is built first because authentication needs it; both are moved into the result once
// the caller is known. A failed authentication returns its error object, so no store operation is
// reached.
std::expected<identityCall, jsonRPCError> identifyCaller(Call& c, const std::string& method) {
  Context ctx = newContext(c.r, c.w, method);
  auto caller = authenticateIamCaller(ctx, c.r);
  if (!caller) return std::unexpected(fromError(caller.error()));
  return identityCall{.ctx = std::move(ctx),
                      .auth = iamsys::AuthParams{.AccessKeyID = std::move(caller->AccessKeyID),
                                                 .UserName = std::move(caller->UserName),
                                                 .ConditionValues = std::move(caller->ConditionValues)}};
}

std::unexpected<jsonRPCError> iamFailed(iamsys::APIErrorCode code) {
  return std::unexpected(getJSON2FromIAMError(code));
}

std::string iamWarning(iamsys::APIErrorCode code) { return std::string(iamsys::GetDescriptor(code).Message); }

// passwordLastUsed is a default TimePoint in each entry, not a value read from u.
nlohmann::ordered_json userEntry(const iamsys::UserOutput& u) {
  return {{"arn", u.Arn},           {"createDate", rfc3339(u.CreateDate)},
          {"path", u.Path},         {"userId", u.UserID},
          {"userName", u.UserName}, {"passwordLastUsed", rfc3339(iamsys::TimePoint{})}};
}

nlohmann::ordered_json groupEntry(const iamsys::GroupOutput& g) {
  return {{"arn", g.Arn},
          {"createDate", rfc3339(g.CreateDate)},
          {"path", g.Path},
          {"groupId", g.GroupID},
          {"groupName", g.GroupName},
          {"policyName", ""}};
}

namespace {

// One set of keys serves managed and inline policies, so a client can read both from the same
// list. versionsGenerator is fixed at 0.
nlohmann::ordered_json policyEntry(const iamsys::PolicyOutput& p) {
  return {{"policyName", p.PolicyName},
          {"arn", p.Arn},
          {"path", p.Path},
          {"policyId", p.PolicyID},
          {"createDate", rfc3339(p.CreateDate)},
          {"defaultVersionId", p.DefaultVersionID},
          {"description", p.Description},
          {"isAttachable", p.IsAttachable},
          {"permissionsBoundaryUsageCount", p.PermissionsBoundaryUsageCount},
          {"updateDate", rfc3339(p.UpdateDate)},
          {"versionsGenerator", 0}};
}

}  // namespace

nlohmann::ordered_json managedPolicyEntry(const iamsys::PolicyOutput& p) { return policyEntry(p); }

// Apart from the name and IsAttachable, the fields are those of a default PolicyOutput. The "type"
// key marks the entry as inline, since managed entries have none; "body" is left out when there is
// no document.
nlohmann::ordered_json inlinePolicyEntry(const std::string& name, const std::string& document) {
  nlohmann::ordered_json e = policyEntry(iamsys::PolicyOutput{.IsAttachable = false, .PolicyName = name});
  if (!document.empty()) e["body"] = document;
  e["type"] = "Inline";
  return e;
}

// For items a, b, c where op fails on b, the reply has a under doneKey, b under failKey and b's
// message as the warning; c is not tried. What was done before the failure stays done.
nlohmann::ordered_json runBatch(const std::vector<std::string>& items, nlohmann::ordered_json done, const char* doneKey,
                                const char* failKey,
                                const std::function<iamsys::APIErrorCode(const std::string&)>& op) {
  nlohmann::ordered_json reply = {{doneKey, std::move(done)}, {failKey, ""}, {"warning", ""}};
  for (const std::string& item : items) {
    if (iamsys::APIErrorCode code = op(item); code != iamsys::code::kNone) {
      reply[failKey] = item;
      reply["warning"] = iamWarning(code);
      break;
    }
    // A done list passed as null becomes an array at the first success, and stays null if there is
    // none.
    if (reply[doneKey].is_null()) reply[doneKey] = nlohmann::ordered_json::array();
    reply[doneKey].push_back(item);
  }
  return reply;
}

// Each inline name costs one more call for its document, and each attached policy one for its
// details. The first call that fails discards what was gathered and returns its error.
Reply ownerPolicies(const identityCall& call, int64_t maxItems, const ownerPolicySources& from) {
  auto names = from.inlineNames(maxItems);
  if (names.Code != iamsys::code::kNone) return iamFailed(names.Code);
  std::vector<nlohmann::ordered_json> found;
  for (const std::string& name : names.Output->PolicyNames) {
    auto doc = from.inlineDocument(name);
    if (doc.Code != iamsys::code::kNone) return iamFailed(doc.Code);
    found.push_back(inlinePolicyEntry(name, *doc.Output));
  }
  const auto inlineCount = static_cast<int64_t>(names.Output->PolicyNames.size());
  // With maxItems 10 and 3 inline names the attached listing gets 7; with 10 names it gets 1,
  // because the 0 left over would ask for the default page.
  auto attached = from.attached(maxItems == 0 ? 0 : std::max<int64_t>(1, maxItems - inlineCount));
  if (attached.Code != iamsys::code::kNone) return iamFailed(attached.Code);
  for (const auto& a : attached.Output->AttachedPoliciesOutputList) {
    auto p = iamsys::GetPolicy(call.ctx, call.auth, a.PolicyArn);
    if (p.Code != iamsys::code::kNone) return iamFailed(p.Code);
    found.push_back(managedPolicyEntry(*p.Output));
  }
  // The entries are already built, so identity passes them through; an empty list is sent as null.
  return nlohmann::ordered_json{{"policies", entries(found, std::identity{}, true)},
                                {"isTruncated", attached.Output->IsTruncated}};
}

}  // namespace vorerero::cmd::webrpc
