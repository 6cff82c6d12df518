// Fixed error values of the S3 layer that the error mappings recognise by
// identity (a wrapped value does not count).
#pragma once

#include "pkg/base/error.h"

namespace vorerero::cmd {

extern const Error errNoSuchUser;                // "Specified user does not exist"
extern const Error errNoSuchPolicy;              // "Specified canned policy does not exist"
extern const Error errSignatureMismatch;         // "Signature does not match"
extern const Error errFunctionNotImplemented;    // "Functionality not implemented"
extern const Error errContentLengthTooLarge;     // "Content-length larger than the maximum ..."
extern const Error errBodyTooShort;              // "Length of request body smaller than expected"
extern const Error errBodyTooLong;               // "Length of request body larger than expected"
extern const Error errInvalidAccessOrSecretKey;  // "Invalid access or secret key ID. ..."
extern const Error errOperationTimedOut;         // "Operation timed out"
extern const Error errLineTooLong;               // "header line too long"
extern const Error errMalformedEncoding;         // "malformed chunked encoding"
extern const Error errInvalidChunkByte;          // "invalid byte in chunk length"
extern const Error errChunkTooLarge;             // "http chunk length too large"
extern const Error errMalformedTrailer;          // "malformed trailing headers"
extern const Error errRangeBeyondSource;         // "Range specified exceeds source object size"
extern const Error errPreconditionFailed;        // "At least one of the pre-conditions ..."

// Of the web console.
extern const Error errServerNotInitialized;        // "Server not initialized, please try again"
extern const Error errAuthenticationFailed;        // "Authentication failed, check your access credentials"
extern const Error errUnknownAccessKeyID;          // "The access key ID you provided does not exist in our records"
extern const Error errSizeUnspecified;             // "Data size is unspecified"
extern const Error errCredentialChangeNotAllowed;  // "Changing access key and secret key not allowed"
extern const Error errInvalidBucketName;           // "The specified bucket is not valid"
extern const Error errTokenMissing;                // "JWT token missing"
extern const Error errMethodNotAllowed;            // "Method not allowed"

}  // namespace vorerero::cmd
