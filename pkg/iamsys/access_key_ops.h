// Steps of the access-key operations that the administrator set-up shares.
#pragma once

#include "pkg/iamsys/credentials.h"
#include "pkg/iamsys/frame.h"

namespace vorerero::iamsys {

// A new active key of user (at most 2 per user: code 8). Its secret is
// stored now, so the key resolves once the operation commits, and removed
// again when the operation does not commit.
Result<models::NewAccessKey> createNewAccessKey(const service& s, OpTx& op, const models::UserModel& user);

}  // namespace vorerero::iamsys
