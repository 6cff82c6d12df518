/*
 * Creates the shared error values that handlers return and the mappings compare against. Each is
 * made once, and its identity counts rather than its text: a second errors::New with the same
 * words would not match. The header's extern declarations give these constants external linkage,
 * which a const at namespace scope otherwise lacks.
 */
#include "cmd/errors/api_error_values.h"

namespace vorerero::cmd {

const Error errNoSuchUser = errors::New("Specified user does not exist");
const Error errNoSuchPolicy = errors::New("Specified canned policy does not exist");
const Error errSignatureMismatch = errors::New("Signature does not match");
const Error errFunctionNotImplemented = errors::New("Functionality not implemented");
const Error errContentLengthTooLarge =
    errors::New("Content-length larger than the maximum allowed size for this request");
// The two length errors map differently: too short gives ErrIncompleteBody, too long gives
// ErrMaxMessageLengthExceeded.
const Error errBodyTooShort = errors::New("Length of request body smaller than expected");
const Error errBodyTooLong = errors::New("Length of request body larger than expected");
const Error errInvalidAccessOrSecretKey = errors::New("Invalid access or secret key ID. Please check your credentials");
// Gives the same API code as ErrCanceled and ErrDeadlineExceeded.
const Error errOperationTimedOut = errors::New("Operation timed out");
const Error errLineTooLong = errors::New("header line too long");
const Error errMalformedEncoding = errors::New("malformed chunked encoding");
const Error errInvalidChunkByte = errors::New("invalid byte in chunk length");
const Error errChunkTooLarge = errors::New("http chunk length too large");
const Error errMalformedTrailer = errors::New("malformed trailing headers");
// writeCopyPartErr compares with this value directly, so a copy-part handler has to return it
// unwrapped to get the source-range row.
const Error errRangeBeyondSource = errors::New("Range specified exceeds source object size");
const Error errPreconditionFailed = errors::New("At least one of the pre-conditions you specified did not hold");

const Error errServerNotInitialized = errors::New("Server not initialized, please try again");
const Error errAuthenticationFailed = errors::New("Authentication failed, check your access credentials");
const Error errUnknownAccessKeyID = errors::New("The access key ID you provided does not exist in our records");
const Error errSizeUnspecified = errors::New("Data size is unspecified");
const Error errCredentialChangeNotAllowed = errors::New("Changing access key and secret key not allowed");
const Error errInvalidBucketName = errors::New("The specified bucket is not valid");
const Error errTokenMissing = errors::New("JWT token missing");
const Error errMethodNotAllowed = errors::New("Method not allowed");

}  // namespace vorerero::cmd
