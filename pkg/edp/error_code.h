// The policy service's error codes and their table of HTTP status, code
// word and message, as the admin API answers them. The texts are the
// service's own, spelling included: clients match them.
#pragma once

#include <optional>
#include <string>

#include "pkg/base/error.h"

namespace vorerero::edp {

using ErrorCode = int;

struct ErrorDescriptor {
  int StatusCode = 500;
  std::string Code;
  std::string Message;
};

namespace code {
inline constexpr ErrorCode kNone = 0;
inline constexpr ErrorCode kMalformedPolicyDocument = 6;
inline constexpr ErrorCode kInvalidPolicyID = 7;
inline constexpr ErrorCode kCreateFailure = 8;
inline constexpr ErrorCode kReadFailure = 9;
inline constexpr ErrorCode kUpdateFailure = 10;
inline constexpr ErrorCode kListFailure = 11;
inline constexpr ErrorCode kDeleteFailure = 12;
inline constexpr ErrorCode kNoSuchPolicy = 13;
inline constexpr ErrorCode kPolicyAlreadyExists = 14;
inline constexpr ErrorCode kInvalidMarker = 16;
inline constexpr ErrorCode kMalformedPolicyRequest = 17;
inline constexpr ErrorCode kMalformedListPoliciesRequest = 21;
inline constexpr ErrorCode kMissingRequestBody = 22;
inline constexpr ErrorCode kIncompleteBody = 23;
inline constexpr ErrorCode kNotActive = 25;
inline constexpr ErrorCode kInternalError = 26;
inline constexpr ErrorCode kUnknownError = 27;
inline constexpr ErrorCode kMissingUpdateDate = 28;
}  // namespace code

// The row of code; nullopt for a code without one (answered like 27).
std::optional<ErrorDescriptor> LookupErrorCode(ErrorCode c);
// The row's message, "unknown error" for a code without one.
Error CodeError(ErrorCode c);

}  // namespace vorerero::edp
