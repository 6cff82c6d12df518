// Bucket policies: statements that allow or deny S3 actions on one bucket
// and its objects to principals named by ARN patterns.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "pkg/policy/action_set.h"
#include "pkg/policy/condition/function.h"
#include "pkg/policy/resource.h"
#include "s3client/pkg/set/string_set.h"

namespace vorerero::policy {

// The facts of one request given to a policy.
struct Args {
  std::string AccountName;
  std::string Action;
  std::string BucketName;
  condition::ConditionValues ConditionValues;
  bool IsOwner = false;
  std::string ObjectName;
};

// True for one of the bucket-policy actions.
bool isValidAction(std::string_view action);
bool isObjectAction(std::string_view action);
Error parseAction(std::string_view action);

struct Principal {
  s3client::set::StringSet AWS;

  bool IsValid() const { return !AWS.IsEmpty(); }
  s3client::set::StringSet Intersection(const Principal& other) const { return AWS.Intersection(other.AWS); }
  bool Match(std::string_view name) const;
  // Rewrites the members that name oldName for newName; true when any did.
  bool Update(const std::string& oldName, const std::string& newName);
  std::string String() const { return "{" + AWS.String() + "}"; }
};

struct Statement {
  policy::ID SID;
  policy::Effect Effect;
  policy::Principal Principal;
  ActionSet Actions;
  ResourceSet Resources;
  condition::Functions Conditions;

  bool IsAllowed(const Args& args) const;
  Error isValid() const;
  Error Validate(std::string_view bucket) const;
  bool UpdatePrincipal(const std::string& oldName, const std::string& newName) {
    return Principal.Update(oldName, newName);
  }
  Result<Json> MarshalJSON() const;
  Error UnmarshalJSON(const Json& j, bool strict = false);
  std::string String() const;
};

struct Policy {
  policy::ID ID;
  std::string Version;
  std::vector<Statement> Statements;

  bool IsAllowed(const Args& args) const { return decide(Statements, args, args.IsOwner); }
  bool Allows(const Args& args) const { return anyApplies(Statements, args, kAllow); }
  bool Denies(const Args& args) const { return anyApplies(Statements, args, kDeny); }
  bool IsEmpty() const { return Statements.empty(); }
  Error isValid() const;
  Error Validate(std::string_view bucket) const;
  bool UpdatePrincipal(const std::string& oldName, const std::string& newName);
  // The JSON text, or "" when the policy cannot be written.
  std::string ToString() const;
  Result<Json> MarshalJSON() const;
  // Unknown members refused when strict, ignored otherwise.
  Error UnmarshalJSON(const Json& j, bool strict = false);
};

// One JSON document from the stream, unknown members refused, validated for
// the bucket. A validation failure comes back beside the decoded policy.
struct ParsedPolicy {
  std::shared_ptr<Policy> policy;  // absent when the document did not read
  Error err;
};
ParsedPolicy ParseConfig(std::istream& in, std::string_view bucket);
// The same for a text, unknown members ignored.
ParsedPolicy ParsePolicyDocument(std::string_view text, std::string_view bucket);

ActionSet NewActionSet(std::initializer_list<std::string> actions);
ResourceSet NewResourceSet(std::initializer_list<Resource> resources);
// A bucket-policy resource from its pattern ("photos/*").
Resource NewResource(std::string_view pattern);

}  // namespace vorerero::policy
