// Fixed error values of the credential checks, recognised by identity.
#pragma once

#include "pkg/base/error.h"

namespace vorerero::auth {

inline constexpr size_t accessKeyMinLen = 3;
inline constexpr size_t secretKeyMinLen = 8;

// "access key must be minimum 3 or more characters long"
extern const Error ErrInvalidAccessKeyLength;
// "secret key must be minimum 8 or more characters long"
extern const Error ErrInvalidSecretKeyLength;

}  // namespace vorerero::auth
