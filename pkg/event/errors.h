// The error records of the bucket-notification model; the S3 error mapping
// turns each into an S3 error code.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vorerero::event {

struct ErrInvalidEventName {
  std::string Name;
  std::string Message() const { return "invalid event name '" + Name + "'"; }
};

struct ErrInvalidARN {
  std::string ARN;
  std::string Message() const { return "invalid ARN '" + ARN + "'"; }
};

// Carries the ARN's text form.
struct ErrARNNotFound {
  std::string ARN;
  std::string Message() const { return "ARN '" + ARN + "' not found"; }
};

struct ErrUnknownRegion {
  std::string Region;
  std::string Message() const { return "unknown region '" + Region + "'"; }
};

// Carries the queue configuration's XML text (nothing in the model makes it).
struct ErrDuplicateQueueConfiguration {
  std::string Queue;
  std::string Message() const { return "duplicate queue configuration " + Queue; }
};

struct ErrInvalidFilterName {
  std::string FilterName;
  std::string Message() const { return "invalid filter name '" + FilterName + "'"; }
};

struct ErrFilterNamePrefix {
  std::string Message() const { return "more than one prefix in filter rule"; }
};

struct ErrFilterNameSuffix {
  std::string Message() const { return "more than one suffix in filter rule"; }
};

struct ErrInvalidFilterValue {
  std::string FilterValue;
  std::string Message() const { return "invalid filter value '" + FilterValue + "'"; }
};

// Carries the event name's text.
struct ErrDuplicateEventName {
  std::string EventName;
  std::string Message() const { return "duplicate event name '" + EventName + "' found"; }
};

struct ErrUnsupportedConfiguration {
  std::string Message() const { return "topic or cloud function configuration is not supported"; }
};

}  // namespace vorerero::event
