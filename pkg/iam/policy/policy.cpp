/*
 * Reads, checks, writes and evaluates identity policies. A document text becomes JSON, then a
 * temporary policy whose statements each read and validate themselves; only when the whole policy
 * also passes its own validation does it replace the current one. Writing validates first as well,
 * so an invalid policy yields an error instead of JSON. For a decision, each statement weighs
 * action, resource and conditions and turns the outcome into an answer according to its effect.
 */
#include "pkg/iam/policy/policy.h"

#include <fmt/format.h>

#include "pkg/policy/document.h"

namespace vorerero::iam::policy {

namespace {

using vorerero::policy::kDeny;
using vorerero::policy::kIAMPrefix;
using vorerero::policy::kS3Prefix;
using vorerero::policy::Member;
using vorerero::policy::resourceText;

}  // namespace

// The action's family selects what the patterns are compared with: bucket and object for S3, path
// and name of the entity for IAM. An IAM action without an entity matches nothing.
bool Statement::HasResourcesMatch(const Args& args) const {
  if (IsS3Action(args.Action)) {
    return Resources.Match(kS3Prefix, resourceText(args.BucketName, args.ObjectName), args.ConditionValues);
  }
  if (IsIamAction(args.Action)) {
    if (!args.IamArgs) return false;
    return Resources.Match(kIAMPrefix, resourceText(args.IamArgs->ResourcePath, args.IamArgs->ResourceName),
                           args.ConditionValues);
  }
  // An edp action has no resource of its own, so a fixed text stands in; a pattern such as
  // arn:aws:s3:::b does not match it. IsAllowed skips this test for edp, but
  // Policy::ResourcesMatches does reach it.
  if (IsEdpAction(args.Action)) return Resources.Match("*", "/", args.ConditionValues);
  return false;
}

// An action of no known family, and an IAM action without its entity, make
// every statement answer false: no Allow applies and every Deny does.
bool Statement::IsAllowed(const Args& args) const {
  const bool edp = IsEdpAction(args.Action);
  if (!IsS3Action(args.Action) && !IsIamAction(args.Action) && !edp) return false;
  if (IsIamAction(args.Action) && !args.IamArgs) return false;
  // Conditions are evaluated last, only when action and resource match, and are told whether the
  // statement is a Deny.
  bool applies = Actions.Match(args.Action) && (edp || HasResourcesMatch(args)) &&
                 Conditions.Evaluate(args.ConditionValues, Effect == kDeny);
  // An Allow answers true when it applies, a Deny answers false when it applies. This is why the
  // early false returns above act as a Deny that applies.
  return Effect.IsAllowed(applies);
}

// The first failure is the one reported, so a statement without an Effect gets that error whatever
// else it lacks.
Error Statement::Validate() const {
  if (!Effect.IsValid()) return errors::Errorf("invalid Effect {}", Effect.String());
  if (Actions.IsEmpty()) return errors::New("Action must not be empty");
  if (Resources.IsEmpty()) return errors::New("Resource must not be empty");
  return Resources.ValidatePatterns();
}

// This text ends up in the duplicate error. With no Sid and no conditions it reads "{ Allow
// [s3:GetObject] [*] []}", the space after the brace being where the empty Sid stands.
std::string Statement::String() const {
  return fmt::format("{{{} {} {} {} {}}}", SID.String(), Effect.String(), Actions.String(), Resources.String(),
                     Conditions.String());
}

Result<Json> Statement::MarshalJSON() const {
  VORERERO_RETURN_IF_ERROR(Validate());
  return vorerero::policy::writeStatementFrame(*this, [&](Json& out) -> Error {
    VORERERO_TRY(Json actions, Actions.MarshalJSON());
    out["Action"] = std::move(actions);
    VORERERO_TRY(Json resources, Resources.MarshalJSON());
    out["Resource"] = std::move(resources);
    return {};
  });
}

Error Statement::UnmarshalJSON(const Json& j) {
  // Filled instead of this object, so a failed read or validation leaves the current statement
  // unchanged.
  Statement s;
  const Member members[] = {
      {"Sid", [&](const Json& v) { return s.SID.UnmarshalJSON(v); }},
      {"Effect", [&](const Json& v) { return s.Effect.UnmarshalJSON(v); }},
      {"Action", [&](const Json& v) { return s.Actions.UnmarshalJSON(v); }},
      {"Resource", [&](const Json& v) { return s.Resources.UnmarshalJSON(v, true); }},
      {"Condition", [&](const Json& v) { return s.Conditions.UnmarshalJSON(v); }},
  };
  VORERERO_RETURN_IF_ERROR(vorerero::policy::readMembers(j, members, false, "Statement"));
  VORERERO_RETURN_IF_ERROR(s.Validate());
  *this = std::move(s);
  return {};
}

// Looks at the action alone: a Deny statement, or one whose resource or conditions would not hold,
// counts too.
bool Policy::ActionMatches(const Args& args) const {
  for (const Statement& s : Statements) {
    if (s.HasAction(args)) return true;
  }
  return false;
}

bool Policy::ResourcesMatches(const Args& args) const {
  for (const Statement& s : Statements) {
    if (s.HasResourcesMatch(args)) return true;
  }
  return false;
}

Error Policy::Validate() const {
  VORERERO_RETURN_IF_ERROR(vorerero::policy::validateVersion(Version));
  for (const Statement& s : Statements) VORERERO_RETURN_IF_ERROR(s.Validate());
  // Two statements clash when they share an action and a resource and their conditions print the
  // same. Effect and Sid are not compared, so an Allow and a Deny of s3:GetObject on "*" clash.
  // Shared means equal patterns: s3:* and s3:GetObject do not.
  return vorerero::policy::findDuplicates<Statement>(Statements, [](const Statement& a, const Statement& b) -> Error {
    auto actions = a.Actions.Intersection(b.Actions);
    auto resources = a.Resources.Intersection(b.Resources);
    if (actions.IsEmpty() || resources.IsEmpty() || a.Conditions.String() != b.Conditions.String()) return {};
    return errors::Errorf("duplicate actions {}, resources {} found in statements {}, {}", actions.String(),
                          resources.String(), a.String(), b.String());
  });
}

Result<Json> Policy::MarshalJSON() const {
  VORERERO_RETURN_IF_ERROR(Validate());
  return vorerero::policy::writeDocument(ID, Version, Statements);
}

std::string Policy::ToString() const {
  auto j = MarshalJSON();
  return j ? vorerero::policy::WriteCompact(*j) : std::string();
}

Error Policy::UnmarshalJSON(const Json& j) {
  Policy p;
  VORERERO_RETURN_IF_ERROR(vorerero::policy::readDocument<Statement>(
      j, false, p.ID, p.Version, p.Statements, [](const Json& v, Statement& s) { return s.UnmarshalJSON(v); }));
  // The statements validated themselves while being read; what this adds is the version and the
  // comparison between statements.
  VORERERO_RETURN_IF_ERROR(p.Validate());
  *this = std::move(p);
  return {};
}

Error Policy::UnmarshalText(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which must be tested
  // before use.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return errors::New("policy is not a valid JSON document");
  return UnmarshalJSON(j);
}

}  // namespace vorerero::iam::policy
