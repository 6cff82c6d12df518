// Steps of the login-profile operations that the administrator set-up shares.
#pragma once

#include <optional>

#include "pkg/iamsys/credentials.h"
#include "pkg/iamsys/frame.h"

namespace vorerero::iamsys {

struct NewLoginProfile {
  models::LoginProfileModel Profile;
  PasswordInfo Password;
};

// A new profile of user (178 when it has one). The password record is
// stored now and removed again when the operation does not commit.
Result<NewLoginProfile> createNewLoginProfile(OpTx& op, const service& s, const models::UserModel& user,
                                              const std::string& password, std::optional<bool> reset);

}  // namespace vorerero::iamsys
