// The S3 LifecycleConfiguration document as buckets may carry it: rules
// whose one action aborts incomplete multipart uploads.
#pragma once

#include <string_view>

#include "pkg/base/error.h"
#include "pkg/lifecycle/store.h"

namespace vorerero::lifecycle {

// At most this many rules in one configuration.
inline constexpr size_t maxRules = 1000;

// A rule names an S3 lifecycle action other than the abort of incomplete
// uploads (Expiration, Transition and their noncurrent forms).
extern const Error ErrActionNotImplemented;

// Decodes and validates a LifecycleConfiguration document: 1 to maxRules
// rules, each with a unique ID of at most 255 bytes, a Status "Enabled" or
// "Disabled", an optional Prefix or Filter, and exactly one
// AbortIncompleteMultipartUpload with a positive DaysAfterInitiation; another
// action fails with ErrActionNotImplemented in its chain, and any other
// element of a rule is refused. The configuration holds the root
// element as received, without the XML declaration.
Result<Config> ParseConfig(std::string_view document);

}  // namespace vorerero::lifecycle
