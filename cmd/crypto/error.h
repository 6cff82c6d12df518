// The errors of server-side encryption.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vorerero::crypto {

// A failure of the encryption machinery itself (a broken key or stream);
// the S3 error mapping answers every value of this type as tampering.
struct Error {
  std::string msg;
  std::string Message() const { return msg; }
};

// Fixed values, compared by identity.
extern const vorerero::Error ErrInvalidEncryptionMethod;       // "The encryption method is not supported"
extern const vorerero::Error ErrInvalidCustomerAlgorithm;      // "The SSE-C algorithm is not supported"
extern const vorerero::Error ErrMissingCustomerKey;            // "... missing the customer key"
extern const vorerero::Error ErrMissingCustomerKeyMD5;         // "... missing the customer key MD5"
extern const vorerero::Error ErrInvalidCustomerKey;            // "The SSE-C client key is invalid"
extern const vorerero::Error ErrSecretKeyMismatch;             // key differs from the upload's
extern const vorerero::Error ErrCustomerKeyMD5Mismatch;        // key MD5 differs from the key's
extern const vorerero::Error ErrIncompatibleEncryptionMethod;  // both SSE-C and SSE-S3 headers

// The destination of an Upload Part (Copy) is encrypted at the gateway.
extern const vorerero::Error ErrGatewayCopyPartNotAllowed;
// A part number no part key is derived for: outside 1..10000.
extern const vorerero::Error ErrGatewayPartNumberInvalid;
// A stored size or record that no encryption of ours produces.
extern const vorerero::Error ErrObjectTampered;  // "The requested object was modified and may be compromised"

}  // namespace vorerero::crypto
