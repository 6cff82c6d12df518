/*
 * Turns policy JSON into statements and reduces those to one canned word per object prefix.
 * ParseBucketAccessPolicy runs readStatement on each statement; helpers there throw, and the
 * public entry points turn exceptions into errors. GetPolicies gathers the resources under a
 * prefix and asks GetPolicy about each, which combines object flags from getObjectPolicy with
 * bucket flags from getBucketPolicy. A "Deny" statement merely yields no flags in that path, so a
 * caller that must notice denials has to ask DeniesOnBucket separately.
 */
#include "s3client/pkg/policy/bucket_policy.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "s3client/pkg/set/string_set_json.h"

namespace s3client::policy {

namespace {

using vorerero::Error;
using Json = nlohmann::json;

// GetPolicy answers "none" unless some statement grants this action on the bucket. The set is a
// function-local static, so it is built on first use and is ready even for callers that run during
// static initialization.
const set::StringSet& commonBucketActions() {
  static const set::StringSet s{"s3:GetBucketLocation"};
  return s;
}
const set::StringSet& readOnlyBucketActions() {
  static const set::StringSet s{"s3:ListBucket"};
  return s;
}
const set::StringSet& writeOnlyBucketActions() {
  static const set::StringSet s{"s3:ListBucketMultipartUploads"};
  return s;
}
const set::StringSet& readOnlyObjectActions() {
  static const set::StringSet s{"s3:GetObject"};
  return s;
}
// All four are needed for the write flag; a statement with just "s3:PutObject" does not count as
// writable.
const set::StringSet& writeOnlyObjectActions() {
  static const set::StringSet s{"s3:AbortMultipartUpload", "s3:DeleteObject", "s3:ListMultipartUploadParts",
                                "s3:PutObject"};
  return s;
}

// Every member of want is among the statement's actions, compared exactly.
bool holds(const Statement& st, const set::StringSet& want) {
  // Looks for a wanted action that is missing. Wildcards are not expanded: "s3:*" does not hold
  // "s3:GetObject".
  return !want.Any([&](const std::string& a) { return !st.Actions.Contains(a); });
}

// Only the AWS principals are consulted, so a "*" under CanonicalUser does not make a statement
// public.
bool grantsEverybody(const Statement& st) { return st.Effect == "Allow" && st.Principal.AWS.Contains("*"); }

// Returns the read and write flags, in that order. Any condition, even an empty map, clears both.
std::pair<bool, bool> getObjectPolicy(const Statement& st) {
  if (!grantsEverybody(st) || st.Conditions.has_value()) return {false, false};
  return {holds(st, readOnlyObjectActions()), holds(st, writeOnlyObjectActions())};
}

// Kept as separate flags because GetPolicy ORs them across statements: location, listing and
// upload listing may each be granted by a different one.
struct bucketFlags {
  bool common = false, read = false, write = false;
};

// The common and write flags need an unconditional statement. Read alone may also come from a
// condition on "s3:prefix", judged for the prefix asked about.
bucketFlags getBucketPolicy(const Statement& st, const std::string& prefix) {
  bucketFlags f;
  if (!grantsEverybody(st)) return f;
  const bool unconditional = !st.Conditions.has_value();
  f.common = holds(st, commonBucketActions()) && unconditional;
  f.write = holds(st, writeOnlyBucketActions()) && unconditional;
  if (!holds(st, readOnlyBucketActions())) return f;
  if (unconditional) {
    f.read = true;
  } else if (!prefix.empty()) {
    const ConditionMap& cm = *st.Conditions;
    // Gives null when the operator or its "s3:prefix" key is absent, which the callers below treat
    // as no read grant. The pointer refers into st and is valid only as long as st is.
    auto prefixValues = [&](const char* op) -> const set::StringSet* {
      auto it = cm.find(op);
      if (it == cm.end()) return nullptr;
      auto k = it->second.find("s3:prefix");
      return k == it->second.end() ? nullptr : &k->second;
    };
    if (cm.contains("StringEquals")) {
      const set::StringSet* v = prefixValues("StringEquals");
      // Exact membership, not prefix matching: with the value "docs", prefix "docs" is readable
      // and "docs/a" is not.
      f.read = v != nullptr && v->Contains(prefix);
    } else if (cm.contains("StringNotEquals")) {
      const set::StringSet* v = prefixValues("StringNotEquals");
      f.read = v != nullptr && !v->Contains(prefix);
    }
  }
  return f;
}

set::StringSet readSet(const Json& j) {
  set::StringSet s;
  set::from_json(j, s);
  return s;
}

// Absent members keep their defaults. A member of the wrong type throws, and
// ParseBucketAccessPolicy catches it.
Statement readStatement(const Json& j) {
  Statement st;
  if (!j.is_object()) throw std::invalid_argument("policy statement is not an object");
  if (auto it = j.find("Action"); it != j.end()) st.Actions = readSet(*it);
  if (auto it = j.find("Resource"); it != j.end()) st.Resources = readSet(*it);
  if (auto it = j.find("Effect"); it != j.end()) st.Effect = it->get<std::string>();
  if (auto it = j.find("Sid"); it != j.end()) st.Sid = it->get<std::string>();
  if (auto it = j.find("Principal"); it != j.end()) {
    // UnmarshalJSON takes text, so the parsed value is serialised again. Its error is rethrown as
    // an exception to share the one failure path of this function.
    if (Error err = st.Principal.UnmarshalJSON(it->dump()); err) throw std::invalid_argument(err.Message());
  }
  if (auto it = j.find("Condition"); it != j.end()) {
    ConditionMap cm;
    // A null "Condition" still stores an empty map below, so the statement counts as conditional
    // and not as unrestricted.
    if (!it->is_null()) {
      for (const auto& [op, keys] : it->items()) {
        ConditionKeyMap km;
        for (const auto& [key, values] : keys.items()) km[key] = readSet(values);
        cm[op] = std::move(km);
      }
    }
    st.Conditions = std::move(cm);
  }
  return st;
}

}  // namespace

void ConditionKeyMap::Add(const std::string& key, const set::StringSet& value) {
  if (auto it = find(key); it != end()) {
    it->second = it->second.Union(value);
  } else {
    emplace(key, set::CopyStringSet(value));
  }
}

void ConditionKeyMap::Remove(const std::string& key, const set::StringSet* value) {
  // An absent key is left alone. With a null value nothing is subtracted, and the key goes only if
  // its set was already empty.
  auto it = find(key);
  if (it == end()) return;
  if (value != nullptr) it->second = it->second.Difference(*value);
  if (it->second.IsEmpty()) erase(it);
}

ConditionKeyMap CopyConditionKeyMap(const ConditionKeyMap& m) {
  ConditionKeyMap out;
  for (const auto& [k, v] : m) out.emplace(k, set::CopyStringSet(v));
  return out;
}

// Works on a copy of a, so neither argument changes. Merging {k: 1} with {k: 2, j: 3} gives {k: 1
// and 2, j: 3}.
ConditionKeyMap mergeConditionKeyMap(const ConditionKeyMap& a, const ConditionKeyMap& b) {
  ConditionKeyMap out = CopyConditionKeyMap(a);
  for (const auto& [k, v] : b) out.Add(k, v);
  return out;
}

void ConditionMap::Add(const std::string& op, const ConditionKeyMap& keys) {
  if (auto it = find(op); it != end()) {
    it->second = mergeConditionKeyMap(it->second, keys);
  } else {
    emplace(op, CopyConditionKeyMap(keys));
  }
}

Error User::UnmarshalJSON(std::string_view json) {
  try {
    Json j = Json::parse(json);
    if (j.is_object()) {
      // Filled apart and moved in at the end, so a member that fails to read leaves the old
      // principal untouched. On success a missing member becomes an empty set instead of keeping
      // its old value.
      User u;
      if (auto it = j.find("AWS"); it != j.end()) u.AWS = readSet(*it);
      if (auto it = j.find("CanonicalUser"); it != j.end()) u.CanonicalUser = readSet(*it);
      *this = std::move(u);
      return {};
    }
    if (!j.is_string()) return vorerero::errors::Errorf("json: cannot unmarshal {} into a principal", j.type_name());
    if (j.get<std::string>() != "*") return vorerero::errors::New("unrecognized Principal field");
    *this = User{.AWS = set::CreateStringSet("*"), .CanonicalUser = {}};
    return {};
  } catch (const std::exception& e) {
    return vorerero::errors::Errorf("{}", e.what());
  }
}

// One bad statement fails the whole document. An absent or null "Statement" gives a policy without
// statements, and an absent "Version" stays empty.
vorerero::Result<BucketAccessPolicy> ParseBucketAccessPolicy(std::string_view json) {
  try {
    Json j = Json::parse(json);
    if (!j.is_object()) return vorerero::Unexpected(vorerero::errors::New("policy document is not an object"));
    BucketAccessPolicy p;
    if (auto it = j.find("Version"); it != j.end()) p.Version = it->get<std::string>();
    if (auto it = j.find("Statement"); it != j.end() && !it->is_null()) {
      for (const Json& s : *it) p.Statements.push_back(readStatement(s));
    }
    return p;
  } catch (const std::exception& e) {
    return vorerero::Unexpected(vorerero::errors::Errorf("{}", e.what()));
  }
}

bool resourceMatch(std::string_view pattern, std::string_view resource) {
  if (pattern.empty()) return resource.empty();
  if (pattern == "*") return true;
  std::vector<std::string_view> parts;
  // Splits at each star: "a*b*c" gives "a", "b", "c", and a trailing star gives an empty last
  // part. There is always at least one part.
  for (size_t start = 0;;) {
    size_t star = pattern.find('*', start);
    parts.push_back(pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  // No star, so only the identical text matches; "?" is an ordinary character here.
  if (parts.size() == 1) return pattern == resource;
  if (!resource.starts_with(parts.front())) return false;
  // The middle parts are sought from the start of the resource.
  std::string_view rest = resource;
  // Taking the earliest occurrence of each middle part leaves the most text for those after it. An
  // empty part, as from "**", is found at once and consumes nothing.
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    size_t at = rest.find(parts[i]);
    if (at == std::string_view::npos) return false;
    rest = rest.substr(at + parts[i].size());
  }
  if (pattern.back() == '*') return true;
  // Only what the middle parts left over may supply the ending: "a*c" matches "abbc" but not
  // "abcd".
  return rest.ends_with(parts.back());
}

BucketPolicy GetPolicy(const std::vector<Statement>& statements, const std::string& bucket, const std::string& prefix) {
  const std::string bucketResource = std::string(awsResourcePrefix) + bucket;
  // For bucket "photos" and prefix "docs" this is "arn:aws:s3:::photos/docs*". The star is part of
  // the text that resources are compared with.
  const std::string objectResource = bucketResource + "/" + prefix + "*";
  bucketFlags bucketGrant;
  bool objRead = false, objWrite = false;
  size_t matchedLen = 0;
  for (const Statement& st : statements) {
    std::vector<std::string> matched;
    // An exact hit stands alone; wider patterns in the same statement are then not consulted.
    // Otherwise each resource serves as a pattern against objectResource.
    if (st.Resources.Contains(objectResource)) {
      matched.push_back(objectResource);
    } else {
      matched =
          st.Resources
              .FuncMatch([](const std::string& r, const std::string& o) { return resourceMatch(r, o); }, objectResource)
              .ToSlice();
    }
    if (!matched.empty()) {
      auto [read, write] = getObjectPolicy(st);
      for (const std::string& r : matched) {
        if (r.size() > matchedLen) {
          objRead = read;
          objWrite = write;
          matchedLen = r.size();
        } else if (r.size() == matchedLen) {
          objRead = objRead || read;
          objWrite = objWrite || write;
        }
      }
    }
    // Bucket-level grants need the bare bucket ARN, compared exactly; resources with a star are
    // not tried here.
    if (st.Resources.Contains(bucketResource)) {
      bucketFlags f = getBucketPolicy(st, prefix);
      bucketGrant.common = bucketGrant.common || f.common;
      bucketGrant.read = bucketGrant.read || f.read;
      bucketGrant.write = bucketGrant.write || f.write;
    }
  }
  if (!bucketGrant.common) return std::string(BucketPolicyNone);
  // Tested before the narrower results, which would otherwise hide it. Each result needs the
  // bucket flag and the object flag together: bucket read and write with object read alone is
  // "readonly".
  if (bucketGrant.read && bucketGrant.write && objRead && objWrite) return std::string(BucketPolicyReadWrite);
  if (bucketGrant.read && objRead) return std::string(BucketPolicyReadOnly);
  if (bucketGrant.write && objWrite) return std::string(BucketPolicyWriteOnly);
  return std::string(BucketPolicyNone);
}

std::map<std::string, BucketPolicy> GetPolicies(const std::vector<Statement>& statements, const std::string& bucket,
                                                const std::string& prefix) {
  const std::string bucketBase = std::string(awsResourcePrefix) + bucket + "/";
  const std::string base = bucketBase + prefix;
  // A set, so a resource named by several statements is classified once.
  std::set<std::string> resources;
  for (const Statement& st : statements) {
    for (const std::string& r : st.Resources.ToSlice()) {
      if (r.starts_with(base)) resources.insert(r);
    }
  }
  std::map<std::string, BucketPolicy> out;
  // Copied, since the star is cut off below. "arn:aws:s3:::photos/docs*" becomes object path
  // "docs", is classified for prefix "docs", and is stored under "photos/docs*".
  for (std::string r : resources) {
    const bool star = !r.empty() && r.back() == '*';
    if (star) r.pop_back();
    std::string objectPath = r.size() >= bucketBase.size() ? r.substr(bucketBase.size()) : std::string();
    out[bucket + "/" + objectPath + (star ? "*" : "")] = GetPolicy(statements, bucket, objectPath);
  }
  return out;
}

// Principal, actions and conditions are not looked at: a denial aimed at one user or one action
// counts as well.
bool DeniesOnBucket(const std::vector<Statement>& statements, const std::string& bucket) {
  const std::string bucketResource = std::string(awsResourcePrefix) + bucket;
  const std::string objects = bucketResource + "/";
  for (const Statement& st : statements) {
    if (st.Effect != "Deny") continue;
    const bool onBucket = st.Resources.Any([&](const std::string& r) {
      // In turn: the bucket itself, anything under it, a pattern covering the bucket, a pattern
      // covering all its objects. The slash in objects keeps "photos2" from passing as "photos".
      if (r == bucketResource || r.starts_with(objects) || resourceMatch(r, bucketResource) ||
          resourceMatch(r, objects + "*")) {
        return true;
      }
      // A wildcard bucket part ("*/secret") reaches this bucket's objects
      // though the whole pattern matches neither form above.
      if (!r.starts_with(awsResourcePrefix)) return false;
      const std::string_view rest = std::string_view(r).substr(std::string_view(awsResourcePrefix).size());
      const size_t slash = rest.find('/');
      if (slash == std::string_view::npos) return false;
      // A '?' is read as '*': for a refusal, matching too much is safe.
      std::string bucketPart(rest.substr(0, slash));
      std::ranges::replace(bucketPart, '?', '*');
      return resourceMatch(std::string(awsResourcePrefix) + bucketPart, bucketResource);
    });
    if (onBucket) return true;
  }
  return false;
}

}  // namespace s3client::policy
