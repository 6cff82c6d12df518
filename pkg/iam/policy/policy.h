// Identity policies: what a user may do. Statements name no principal;
// actions are wildcard patterns of three families ("s3:", "iam:", "edp:").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/policy/action_set.h"
#include "pkg/policy/condition/function.h"
#include "pkg/policy/policy.h"
#include "pkg/policy/resource.h"

namespace vorerero::iam::policy {

using vorerero::policy::ActionSet;
using vorerero::policy::Effect;
using vorerero::policy::ID;
using vorerero::policy::Json;
using vorerero::policy::Resource;
using vorerero::policy::ResourceSet;

// The IAM entity an IAM request is about.
struct IAMArgs {
  std::string ResourceName;
  std::string ResourcePath;  // kind word and IAM path: "user/division/"
  std::string UserName;
};

struct Args : vorerero::policy::Args {
  std::map<std::string, Json> Claims;
  std::optional<IAMArgs> IamArgs;
};

// Any pattern ("*" or "?" in it), or one of the supported actions.
bool IsValidAction(std::string_view action);
inline bool IsS3Action(std::string_view a) { return a.starts_with("s3:"); }
inline bool IsIamAction(std::string_view a) { return a.starts_with("iam:"); }
inline bool IsEdpAction(std::string_view a) { return a.starts_with("edp:"); }
inline bool IsVorereroAction(std::string_view a) { return a.starts_with("vorerero:"); }

// An S3 ARN, an IAM ARN of the account "vorerero", or "*".
Result<Resource> parseResource(std::string_view text);

struct Statement {
  vorerero::policy::ID SID;
  vorerero::policy::Effect Effect;
  ActionSet Actions;
  ResourceSet Resources;
  vorerero::policy::condition::Functions Conditions;

  bool IsAllowed(const Args& args) const;
  bool HasAction(const Args& args) const { return Actions.Match(args.Action); }
  bool HasResourcesMatch(const Args& args) const;
  Error Validate() const;
  Result<Json> MarshalJSON() const;
  Error UnmarshalJSON(const Json& j);
  std::string String() const;
};

struct Policy {
  vorerero::policy::ID ID;
  std::string Version;
  std::vector<Statement> Statements;

  bool Allows(const Args& args) const {
    return vorerero::policy::anyApplies(Statements, args, vorerero::policy::kAllow);
  }
  bool Denies(const Args& args) const {
    return vorerero::policy::anyApplies(Statements, args, vorerero::policy::kDeny);
  }
  bool IsAllowed(const Args& args) const { return vorerero::policy::decide(Statements, args, args.IsOwner); }
  bool ActionMatches(const Args& args) const;
  bool ResourcesMatches(const Args& args) const;
  bool IsEmpty() const { return Statements.empty(); }
  Error Validate() const;
  Result<Json> MarshalJSON() const;
  // The JSON text, or "" when the policy cannot be written.
  std::string ToString() const;
  Error UnmarshalJSON(const Json& j);
  // The same from a document text.
  Error UnmarshalText(std::string_view text);
};

}  // namespace vorerero::iam::policy
