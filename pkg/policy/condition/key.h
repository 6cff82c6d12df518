// Condition keys: the request facts a policy condition may test, and the
// names of the condition operators.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vorerero::policy::condition {

class Key {
 public:
  Key() = default;
  explicit Key(std::string k) : k_(std::move(k)) {}

  bool IsValid() const;
  // The key without its "aws:" or "s3:" prefix.
  std::string_view Name() const;
  // "${key}".
  std::string VarName() const;
  const std::string& String() const { return k_; }

  Result<std::string> MarshalJSON() const;

  friend auto operator<=>(const Key&, const Key&) = default;

 private:
  std::string k_;
};

Result<Key> parseKey(std::string_view text);

// Every key a condition may name, in table order.
inline constexpr std::array<std::string_view, 19> SupportedKeys = {
    "s3:x-amz-copy-source",
    "s3:x-amz-server-side-encryption",
    "s3:x-amz-server-side-encryption-customer-algorithm",
    "s3:x-amz-metadata-directive",
    "s3:x-amz-storage-class",
    "s3:LocationConstraint",
    "s3:prefix",
    "s3:delimiter",
    "s3:max-keys",
    "s3:versionid",
    "aws:Referer",
    "aws:SourceIp",
    "aws:UserAgent",
    "aws:SecureTransport",
    "aws:CurrentTime",
    "aws:EpochTime",
    "aws:principaltype",
    "aws:userid",
    "aws:username",
};

// The keys that stand as policy variables, in the order they are put in.
inline constexpr std::array<std::string_view, 9> GlobalKeys = {
    "aws:Referer",   "aws:SourceIp",      "aws:UserAgent", "aws:SecureTransport", "aws:CurrentTime",
    "aws:EpochTime", "aws:principaltype", "aws:userid",    "aws:username",
};

class KeySet {
 public:
  KeySet() = default;
  void Add(Key k) { keys_.insert(std::move(k)); }
  KeySet Difference(const KeySet& other) const;
  bool IsEmpty() const { return keys_.empty(); }
  std::vector<Key> ToSlice() const { return {keys_.begin(), keys_.end()}; }
  // "[k1 k2]".
  std::string String() const;

 private:
  std::set<Key> keys_;
};

KeySet NewKeySet(std::initializer_list<Key> keys);

// A condition operator's name.
class name {
 public:
  name() = default;
  explicit name(std::string n) : n_(std::move(n)) {}
  bool IsValid() const;
  const std::string& String() const { return n_; }
  Result<std::string> MarshalJSON() const;
  friend auto operator<=>(const name&, const name&) = default;

 private:
  std::string n_;
};

inline constexpr std::array<std::string_view, 11> operatorNames = {
    "StringEquals",
    "StringNotEquals",
    "StringEqualsIgnoreCase",
    "StringNotEqualsIgnoreCase",
    "BinaryEquals",
    "StringLike",
    "StringNotLike",
    "IpAddress",
    "NotIpAddress",
    "Null",
    "Bool",
};

Result<name> parseName(std::string_view text);

}  // namespace vorerero::policy::condition
