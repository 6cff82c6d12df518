// The credential look-ups of the admin API that the facade answers
// authentication with. They arrive with the admin API; until then no user
// has a key.
#pragma once

#include <string>
#include <vector>

#include "pkg/auth/credentials.h"
#include "pkg/base/error.h"

namespace vorerero::bridge::admin {

// Credentials plus the owning user's name.
struct VorereroCredential {
  auth::Credentials Creds;
  std::string Name;
};

// Thread safety: any thread.
class CredentialLookup {
 public:
  virtual ~CredentialLookup() = default;
  // Every access key of the user.
  virtual Result<std::vector<auth::Credentials>> getCredentialsByUserName(const std::string& user) = 0;
  // "Unable to load access key info %q" for an unknown key.
  virtual Result<VorereroCredential> getVorereroCredentialByAccessKey(const std::string& accessKey) = 0;
};

CredentialLookup& ProcessCredentialLookup();

}  // namespace vorerero::bridge::admin
