// Configuration changes refused for what was asked: the admin API and the
// web console answer them as client errors; every other failure passes
// through unchanged.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vorerero::bridge {

struct bridgeConfigChangeError {
  std::string message;  // the reason, when err is not set
  std::string field;    // the request field at fault; not part of the text
  Error err;            // the wrapped error, when there is one

  std::string Message() const { return err ? err.Message() : message; }
  Error Unwrap() const { return err; }
};

// A change error wrapping err when err is, or wraps at any depth, one of the
// store's refusals of a change; any other error (and no error) unchanged.
Error confErrorToBridgeError(const Error& err);

}  // namespace vorerero::bridge
