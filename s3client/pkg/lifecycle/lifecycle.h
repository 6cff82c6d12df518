// The bucket lifecycle configuration of the S3 client: plain records and
// their S3 XML document (root "LifecycleConfiguration"). A record that
// carries nothing is left out of the document by its own writer (a day
// count of 0, an unset date, a false flag).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace s3client::lifecycle {

// A day count; an element holding it is left out when it is 0.
using ExpirationDays = int64_t;
// Written "true"; an element holding it is left out when false.
using ExpireDeleteMarker = bool;

// A point in time with the UTC offset it was given in; written as RFC 3339
// in that zone, without a fraction of a second.
struct ExpirationDate {
  std::optional<std::chrono::sys_seconds> Instant;
  std::chrono::minutes Offset{0};

  bool IsZero() const { return !Instant.has_value(); }
  // "2006-01-02T15:04:05Z" or "...+02:00"; "" when unset.
  std::string String() const;
  static vorerero::Result<ExpirationDate> Parse(std::string_view text);
  friend bool operator==(const ExpirationDate&, const ExpirationDate&) = default;
};

struct Tag {
  std::string Key;
  std::string Value;
  bool IsEmpty() const { return Key.empty(); }
  friend bool operator==(const Tag&, const Tag&) = default;
};

struct And {
  std::string Prefix;
  std::vector<Tag> Tags;
  bool IsEmpty() const { return Tags.empty() && Prefix.empty(); }
  friend bool operator==(const And&, const And&) = default;
};

// Written with exactly one child: And when not empty, else Tag when it has
// a key, else Prefix (also when empty).
struct Filter {
  struct And And;
  std::string Prefix;
  struct Tag Tag;
  friend bool operator==(const Filter&, const Filter&) = default;
};

struct Expiration {
  ExpirationDate Date;
  ExpirationDays Days = 0;
  ExpireDeleteMarker DeleteMarker = false;
  bool IsDaysNull() const { return Days == 0; }
  bool IsDateNull() const { return Date.IsZero(); }
  // Nothing to write, whatever DeleteMarker says.
  bool IsNull() const { return IsDaysNull() && IsDateNull(); }
  friend bool operator==(const Expiration&, const Expiration&) = default;
};

struct Transition {
  ExpirationDate Date;
  std::string StorageClass;
  ExpirationDays Days = 0;
  bool IsDaysNull() const { return Days == 0; }
  bool IsDateNull() const { return Date.IsZero(); }
  // Nothing to write, whatever StorageClass says.
  bool IsNull() const { return IsDaysNull() && IsDateNull(); }
  friend bool operator==(const Transition&, const Transition&) = default;
};

struct NoncurrentVersionExpiration {
  ExpirationDays NoncurrentDays = 0;
  bool IsDaysNull() const { return NoncurrentDays == 0; }
  friend bool operator==(const NoncurrentVersionExpiration&, const NoncurrentVersionExpiration&) = default;
};

struct NoncurrentVersionTransition {
  std::string StorageClass;
  ExpirationDays NoncurrentDays = 0;
  bool IsDaysNull() const { return NoncurrentDays == 0; }
  friend bool operator==(const NoncurrentVersionTransition&, const NoncurrentVersionTransition&) = default;
};

struct AbortIncompleteMultipartUpload {
  ExpirationDays DaysAfterInitiation = 0;
  bool IsDaysNull() const { return DaysAfterInitiation == 0; }
  friend bool operator==(const AbortIncompleteMultipartUpload&, const AbortIncompleteMultipartUpload&) = default;
};

struct Rule {
  struct AbortIncompleteMultipartUpload AbortIncompleteMultipartUpload;
  struct Expiration Expiration;
  std::string ID;
  Filter RuleFilter;
  struct NoncurrentVersionExpiration NoncurrentVersionExpiration;
  struct NoncurrentVersionTransition NoncurrentVersionTransition;
  std::string Prefix;
  std::string Status;
  struct Transition Transition;
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Configuration {
  std::vector<Rule> Rules;

  // The document (no XML declaration).
  std::string MarshalXML() const;
  // Reads a "LifecycleConfiguration" document (any namespace); unknown
  // elements are ignored, absent ones leave their fields zero.
  static vorerero::Result<Configuration> UnmarshalXML(const std::string& body);
  friend bool operator==(const Configuration&, const Configuration&) = default;
};

inline Configuration NewConfiguration() { return {}; }
// True for an absent configuration or one without rules.
inline bool Empty(const Configuration* c) { return c == nullptr || c->Rules.empty(); }

// The writers of the records with a leave-out rule: each appends its
// element under name to parent, or nothing when the record carries nothing.
void MarshalXML(const Filter& f, pugi::xml_node parent, const char* name);
void MarshalXML(const Expiration& e, pugi::xml_node parent, const char* name);
void MarshalXML(const Transition& t, pugi::xml_node parent, const char* name);
void MarshalXML(const NoncurrentVersionExpiration& n, pugi::xml_node parent, const char* name);
void MarshalXML(const NoncurrentVersionTransition& n, pugi::xml_node parent, const char* name);
void MarshalXML(const AbortIncompleteMultipartUpload& a, pugi::xml_node parent, const char* name);

}  // namespace s3client::lifecycle
