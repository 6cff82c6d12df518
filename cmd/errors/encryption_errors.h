// Fixed errors of server-side encryption as the S3 layer reports them.
// Compared by identity.
#pragma once

#include "pkg/base/error.h"

namespace vorerero::cmd {

extern const Error errEncryptionParamsNotApplicable;  // "The encryption parameters are not applicable to this object"
extern const Error errEncryptedObject;                // "The object was stored using a form of SSE"
extern const Error errSSEKeyRotationMismatch;         // "The SSE-C key for key-rotation is not correct"
extern const Error errKMSNotConfigured;               // "KMS not configured for a server side encrypted object"
extern const Error& errObjectTampered;                // "The requested object was modified and may be compromised"
// The object's metadata carries no encryption keys.
extern const Error errObjectNotEncrypted;  // "Object is not encrypted"

}  // namespace vorerero::cmd
