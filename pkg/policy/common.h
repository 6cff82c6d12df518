// What the bucket-policy and the identity-policy languages share: effects,
// ids, the reading of JSON objects with members matched without regard to
// case, the compact writer, the request's resource text and the decision.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/policy/condition/value.h"

namespace vorerero::policy {

using Json = condition::Json;

// "Allow" or "Deny".
class Effect {
 public:
  Effect() = default;
  explicit Effect(std::string e) : e_(std::move(e)) {}
  // b for "Allow", its negation otherwise.
  bool IsAllowed(bool b) const { return e_ == "Allow" ? b : !b; }
  bool IsValid() const { return e_ == "Allow" || e_ == "Deny"; }
  const std::string& String() const { return e_; }
  Result<Json> MarshalJSON() const;
  Error UnmarshalJSON(const Json& j);
  friend bool operator==(const Effect&, const Effect&) = default;

 private:
  std::string e_;
};

inline const Effect kAllow{"Allow"};
inline const Effect kDeny{"Deny"};

// A policy's "ID" or a statement's "Sid": any well-formed UTF-8 text.
class ID {
 public:
  ID() = default;
  explicit ID(std::string id) : id_(std::move(id)) {}
  bool IsValid() const;
  bool empty() const { return id_.empty(); }
  const std::string& String() const { return id_; }
  Result<Json> MarshalJSON() const;
  Error UnmarshalJSON(const Json& j);
  friend bool operator==(const ID&, const ID&) = default;

 private:
  std::string id_;
};

// One member a record reads, and its reader.
struct Member {
  std::string_view name;
  std::function<Error(const Json&)> read;
};

// Reads the members of obj in document order, each by the member whose name
// matches exactly or, failing that, without regard to case. Unknown members
// are refused when strict and ignored otherwise.
Error readMembers(const Json& obj, std::span<const Member> members, bool strict, std::string_view what);

// A JSON string member as text.
Error readText(const Json& j, std::string& out, std::string_view what);

// Compact JSON with "<", ">", "&", U+2028 and U+2029 escaped.
std::string WriteCompact(const Json& j);

// "2012-10-17" or empty, else "invalid version '...'".
Error validateVersion(std::string_view version);

// bucket, then "/" and the object unless one side already has the slash.
std::string resourceText(std::string_view bucket, std::string_view object);

// The combined answer of a policy: an applying Deny refuses, then the owner
// passes, then an applying Allow passes. allows(s) is the statement's own
// answer (true for an applying Allow and a Deny that does not apply).
template <class Statement, class Args>
bool decide(const std::vector<Statement>& statements, const Args& args, bool isOwner) {
  for (const Statement& s : statements) {
    if (s.Effect == kDeny && !s.IsAllowed(args)) return false;
  }
  if (isOwner) return true;
  for (const Statement& s : statements) {
    if (s.Effect == kAllow && s.IsAllowed(args)) return true;
  }
  return false;
}

template <class Statement, class Args>
bool anyApplies(const std::vector<Statement>& statements, const Args& args, const Effect& effect) {
  for (const Statement& s : statements) {
    if (s.Effect == effect && s.IsAllowed(args) == (effect == kAllow)) return true;
  }
  return false;
}

}  // namespace vorerero::policy
