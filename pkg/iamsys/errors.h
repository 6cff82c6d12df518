// The IAM error model: integer codes naming rows of one fixed table (HTTP
// status, code word, message), and the service error that carries a code
// with its cause through the service's internal steps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::iamsys {

// 0 is success, 1 to 181 failures; any other value reads as 5.
using APIErrorCode = int64_t;

struct ErrorDescriptor {
  int StatusCode;
  std::string_view Code;     // the code word of the XML error reply
  std::string_view Message;  // its message, and the text of errors made from the code
};

// The codes the service's own steps name.
namespace code {
inline constexpr APIErrorCode kNone = 0;
inline constexpr APIErrorCode kNoSuchEntity = 2;
inline constexpr APIErrorCode kEntityAlreadyExists = 3;
inline constexpr APIErrorCode kServiceFailure = 5;
inline constexpr APIErrorCode kInvalidInput = 6;
inline constexpr APIErrorCode kNoSuchUser = 21;
inline constexpr APIErrorCode kNoSuchGroup = 22;
inline constexpr APIErrorCode kNoAccessKeys = 28;
inline constexpr APIErrorCode kAllKeysInactive = 29;
inline constexpr APIErrorCode kInactiveKey = 30;
inline constexpr APIErrorCode kNoSuchPolicy = 134;
inline constexpr APIErrorCode kNoLoginProfile = 136;
inline constexpr APIErrorCode kNoSuchAccessKey = 141;
inline constexpr APIErrorCode kAccessDenied = 164;
inline constexpr APIErrorCode kNotStarted = 174;
inline constexpr APIErrorCode kDatabase = 175;
}  // namespace code

// The code's row; code 5's for a code outside the table.
const ErrorDescriptor& GetDescriptor(APIErrorCode c);
// "[503: ServiceUnavailable] IAM Service is not available\n".
std::string CodeText(APIErrorCode c);
// No error for code 0, else an error whose text is the code's message.
Error CodeMessageError(APIErrorCode c);

// A code as an error value whose text is CodeText.
struct APIError {
  APIErrorCode Code;
  std::string Message() const { return CodeText(Code); }
};

// A code with an optional cause. Its text is the cause's, or the code's
// message without one.
struct ServiceError {
  APIErrorCode apiErr = code::kServiceFailure;
  Error err;

  std::string Message() const;
  Error Unwrap() const { return err; }
  APIErrorCode GetAPIError() const { return apiErr; }
  // The cause, or CodeMessageError(apiErr) without one.
  Error GetError() const;
};

// The code of a failure: a ServiceError's, 5 for any other error, 0 for none.
APIErrorCode CodeOf(const Error& err);

// "The specified bucket does not have a bucket policy.": compared by identity.
extern const Error ErrNoBucketPolicy;

}  // namespace vorerero::iamsys
