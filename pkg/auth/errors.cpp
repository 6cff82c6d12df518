/*
 * Builds both key-length errors from the shared minimum constants, so the texts follow the limits
 * that validity checks use.
 */
#include "pkg/auth/errors.h"

namespace vorerero::auth {

const Error ErrInvalidAccessKeyLength =
    errors::Errorf("access key must be minimum {} or more characters long", accessKeyMinLen);
const Error ErrInvalidSecretKeyLength =
    errors::Errorf("secret key must be minimum {} or more characters long", secretKeyMinLen);

}  // namespace vorerero::auth
