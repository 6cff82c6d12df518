// The server's own credential: a random key pair made once per process.
// Only session tokens are verified with it; it names no user.
#pragma once

#include "pkg/auth/credentials.h"

namespace vorerero::cmd {

const auth::Credentials& globalServerCredential();

}  // namespace vorerero::cmd
