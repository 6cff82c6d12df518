// Canned bucket policies: what a bucket policy document grants to
// everybody, per object prefix, read as one of "none", "readonly",
// "writeonly" or "readwrite". Gateways whose storage service knows only
// coarse bucket visibility accept the canned results they can express.
//
// Classification never fails: what it does not recognise is "none".
// Thread safety: every function works on its arguments alone.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "s3client/pkg/set/string_set.h"

namespace s3client::policy {

// One of the four canned policies.
using BucketPolicy = std::string;
inline constexpr std::string_view BucketPolicyNone = "none";
inline constexpr std::string_view BucketPolicyReadOnly = "readonly";
inline constexpr std::string_view BucketPolicyWriteOnly = "writeonly";
inline constexpr std::string_view BucketPolicyReadWrite = "readwrite";

inline constexpr std::string_view awsResourcePrefix = "arn:aws:s3:::";

// Condition key ("s3:prefix") to its values.
class ConditionKeyMap : public std::map<std::string, set::StringSet> {
 public:
  using std::map<std::string, set::StringSet>::map;
  // Present: the union of the old and the given set; absent: a copy.
  void Add(const std::string& key, const set::StringSet& value);
  // Only when present: minus value (when given); an emptied key goes.
  void Remove(const std::string& key, const set::StringSet* value);
  void RemoveKey(const std::string& key) { erase(key); }
};
ConditionKeyMap CopyConditionKeyMap(const ConditionKeyMap& m);
ConditionKeyMap mergeConditionKeyMap(const ConditionKeyMap& a, const ConditionKeyMap& b);

// Condition operator ("StringEquals") to its keys.
class ConditionMap : public std::map<std::string, ConditionKeyMap> {
 public:
  using std::map<std::string, ConditionKeyMap>::map;
  void Add(const std::string& op, const ConditionKeyMap& keys);
  void Remove(const std::string& op) { erase(op); }
};

struct User {
  set::StringSet AWS;
  set::StringSet CanonicalUser;
  // An object {"AWS", "CanonicalUser"}, or the string "*"; any other
  // string fails with "unrecognized Principal field".
  vorerero::Error UnmarshalJSON(std::string_view json);
};

struct Statement {
  set::StringSet Actions;
  // Absent when the document has no "Condition" member; present (even
  // empty) makes the statement conditional.
  std::optional<ConditionMap> Conditions;
  std::string Effect;
  User Principal;
  set::StringSet Resources;
  std::string Sid;
};

struct BucketAccessPolicy {
  std::string Version;
  std::vector<Statement> Statements;
};

// Reads a policy document ("Version", "Statement").
vorerero::Result<BucketAccessPolicy> ParseBucketAccessPolicy(std::string_view json);

// Resource key (bucket "/" object path, "*" kept where the resource ended
// in one) to the canned policy granted there, for every resource under
// bucket/prefix. Keys whose policy is "none" stay.
std::map<std::string, BucketPolicy> GetPolicies(const std::vector<Statement>& statements, const std::string& bucket,
                                                const std::string& prefix);
// The canned policy granted on the objects under prefix.
BucketPolicy GetPolicy(const std::vector<Statement>& statements, const std::string& bucket, const std::string& prefix);

// True when the resource ARN matches the pattern ("*" for any run).
bool resourceMatch(std::string_view pattern, std::string_view resource);

// True when some statement denies anything on the bucket or its objects.
// A canned policy cannot express a denial, so the gateways' policy setters
// refuse such a document instead of granting more than it allows.
bool DeniesOnBucket(const std::vector<Statement>& statements, const std::string& bucket);

}  // namespace s3client::policy
