// The S3 LifecycleConfiguration document as buckets may carry it: rules
// whose one action aborts incomplete multipart uploads. One record serves
// the request handlers (decode, validate, encode for GET), the store (JSON
// in lifecycle_policies) and the abort task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vorerero::lifecycle {

// At most this many rules in one configuration.
inline constexpr size_t maxRules = 1000;

// The name space every S3 request and reply document carries.
inline constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// A rule names an S3 lifecycle action other than the abort of incomplete
// uploads; the handlers answer it as not implemented.
extern const Error ErrActionNotImplemented;

struct AbortIncompleteMultipartUpload {
  int64_t DaysAfterInitiation = 0;
  friend bool operator==(const AbortIncompleteMultipartUpload&, const AbortIncompleteMultipartUpload&) = default;
};

// Only the presence of the other elements counts; their content is ignored.
struct Rule {
  std::string ID;
  std::string Status;
  std::string Prefix;
  int Filters = 0;  // Filter elements
  bool Expiration = false;
  bool Transition = false;
  bool NoncurrentVersionExpiration = false;
  bool NoncurrentVersionTransition = false;
  std::optional<lifecycle::AbortIncompleteMultipartUpload> AbortIncompleteMultipartUpload;
  bool ExpiredObjectDeleteMarker = false;
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Config {
  std::vector<Rule> Rules;
  friend bool operator==(const Config&, const Config&) = default;

  // The checks of a configuration to store; the first failure.
  Error Validate() const;
  // The document GET answers: the root in the S3 name space; ID, Status
  // and Prefix always, the other elements when present.
  std::string XML() const;
  // {"Rules": [...]}, each rule's keys left out when empty or absent.
  std::string JSON() const;
};

// Decodes a LifecycleConfiguration document: the root must carry
// kS3Namespace, elements not named above are ignored, DaysAfterInitiation
// is a 64-bit integer (any other text, or one out of range, does not
// decode). A decoded document is then validated. Both failures are
// returned without a configuration.
Result<Config> ParseConfig(std::string_view document);

// The stored form back; a text that is not one fails.
Result<Config> ConfigFromJSON(std::string_view text);

}  // namespace vorerero::lifecycle
