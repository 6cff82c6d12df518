/*
 * Defines the fixed error values that the encryption code returns and its callers compare against.
 * Including the header matters here: a const object at namespace scope has internal linkage by
 * default, and the extern declarations seen first give these external linkage. Return these
 * objects themselves instead of building another error with the same text, because they are
 * compared by identity.
 */
#include "cmd/crypto/error.h"

namespace vorerero::crypto {

const vorerero::Error ErrInvalidEncryptionMethod = errors::New("The encryption method is not supported");
const vorerero::Error ErrInvalidCustomerAlgorithm = errors::New("The SSE-C algorithm is not supported");
const vorerero::Error ErrMissingCustomerKey = errors::New("The SSE-C request is missing the customer key");
const vorerero::Error ErrMissingCustomerKeyMD5 = errors::New("The SSE-C request is missing the customer key MD5");
const vorerero::Error ErrInvalidCustomerKey = errors::New("The SSE-C client key is invalid");
const vorerero::Error ErrSecretKeyMismatch =
    errors::New("The secret key does not match the secret key used during upload");
const vorerero::Error ErrCustomerKeyMD5Mismatch =
    errors::New("The provided SSE-C key MD5 does not match the computed MD5 of the SSE-C key");
const vorerero::Error ErrIncompatibleEncryptionMethod =
    errors::New("Server side encryption specified with both SSE-C and SSE-S3 headers");

const vorerero::Error ErrGatewayCopyPartNotAllowed =
    errors::New("Upload Part (Copy) is not allowed when the destination bucket has gateway-side encryption enabled");
const vorerero::Error ErrGatewayPartNumberInvalid =
    errors::New("Part number must be an integer between 1 and 10000, inclusive");
// The gse code returns this for a recorded part number outside 1..10000 and for a stored size that
// has no plaintext size.
const vorerero::Error ErrObjectTampered = errors::New("The requested object was modified and may be compromised");

}  // namespace vorerero::crypto
