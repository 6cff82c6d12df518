// The bucket replication configuration of the S3 client: its S3 XML
// document (root "ReplicationConfiguration") and the editing operations
// that turn command-style Options into rules. Failures are plain errors
// with fixed texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace s3client::replication {

using Status = std::string;  // "Enabled" or "Disabled"

struct Tag {
  std::string Key;    // left out when empty
  std::string Value;  // left out when empty
  // "" for a tag without a key, else "Key=Value".
  std::string String() const { return Key.empty() ? "" : Key + "=" + Value; }
  bool IsEmpty() const { return Key.empty(); }
  vorerero::Error Validate() const;
  friend bool operator==(const Tag&, const Tag&) = default;
};

struct And {
  std::string Prefix;  // left out when empty
  std::vector<Tag> Tags;
  bool isEmpty() const { return Tags.empty() && Prefix.empty(); }
  friend bool operator==(const And&, const And&) = default;
};

// Written as Prefix (always), And and Tag (always, holding what is set).
struct Filter {
  std::string Prefix;
  struct And And;
  struct Tag Tag;
  vorerero::Error Validate() const;
  friend bool operator==(const Filter&, const Filter&) = default;
};

struct Destination {
  std::string Bucket;        // a bucket resource name ("arn:aws:s3:::name")
  std::string StorageClass;  // left out when empty
  friend bool operator==(const Destination&, const Destination&) = default;
};

struct DeleteMarkerReplication {
  std::string Status;  // "Enabled" or "Disabled"
  bool IsEmpty() const { return Status.empty(); }
  friend bool operator==(const DeleteMarkerReplication&, const DeleteMarkerReplication&) = default;
};

struct DeleteReplication {
  std::string Status;  // "Enabled" or "Disabled"
  bool IsEmpty() const { return Status.empty(); }
  friend bool operator==(const DeleteReplication&, const DeleteReplication&) = default;
};

struct Rule {
  std::string ID;      // left out when empty
  std::string Status;  // "Enabled" or "Disabled"
  int64_t Priority = 0;
  struct DeleteMarkerReplication DeleteMarkerReplication;
  struct DeleteReplication DeleteReplication;
  struct Destination Destination;
  struct Filter Filter;

  vorerero::Error Validate() const;
  // The filter's prefix, else its And's prefix.
  std::string Prefix() const;
  // The tags as "k=v&k2=v2".
  std::string Tags() const;
  friend bool operator==(const Rule&, const Rule&) = default;
};

// The flat input of the editing operations.
struct Options {
  std::string Op;
  std::string ID;
  std::string Prefix;
  std::string RuleStatus;  // "enable" or "disable"
  std::string Priority;    // decimal
  std::string TagString;   // "k=v&k2=v2"
  std::string StorageClass;
  std::string RoleArn;
  std::string DestBucket;  // a bucket name or a resource name
  bool IsTagSet = false;
  bool IsSCSet = false;
  std::string ReplicateDeletes;        // "enable", "disable" or ""
  std::string ReplicateDeleteMarkers;  // "enable", "disable" or ""

  // TagString split at "&" (stopping at the first empty piece), each piece
  // at its first "="; a piece without "=" is a key with an empty value.
  std::vector<Tag> Tags() const;
};

struct Config {
  std::vector<Rule> Rules;
  std::string Role;

  // Appends a rule made from opts; a failure changes nothing, Role included.
  vorerero::Error AddRule(const Options& opts);
  // Replaces the rule whose ID is opts.ID; a failure changes nothing.
  vorerero::Error EditRule(const Options& opts);
  // Removes every rule with opts.ID; the last rule cannot be removed.
  vorerero::Error RemoveRule(const Options& opts);
  bool Empty() const { return Rules.empty(); }

  // The document (no XML declaration).
  std::string MarshalXML() const;
  // Reads a "ReplicationConfiguration" document (any namespace). On a
  // decoding failure out holds what was read before it.
  static vorerero::Error UnmarshalXML(const std::string& body, Config& out);
  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace s3client::replication
