#include "cmd/errors/encryption_errors.h"

#include "cmd/crypto/error.h"

namespace vorerero::cmd {

const Error errEncryptionParamsNotApplicable =
    errors::New("The encryption parameters are not applicable to this object");
const Error errEncryptedObject = errors::New("The object was stored using a form of SSE");
const Error errSSEKeyRotationMismatch = errors::New("The SSE-C key for key-rotation is not correct");
const Error errKMSNotConfigured = errors::New("KMS not configured for a server side encrypted object");
// One value for both encryption layers, so the error mapping knows it.
const Error& errObjectTampered = crypto::ErrObjectTampered;
const Error errObjectNotEncrypted = errors::New("Object is not encrypted");

}  // namespace vorerero::cmd
