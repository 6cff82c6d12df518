// The credential look-ups that the facade answers authentication with: the
// IAM service's users and access keys as credential records.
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
  // The user's active keys in the IAM service's order, never empty: "No
  // access keys associated with user" when none is active; other failures
  // carry their IAM code's message ("The user does not exist").
  virtual Result<std::vector<auth::Credentials>> getCredentialsByUserName(const std::string& user) = 0;
  // "Unable to load access key info %q" for an unknown key.
  virtual Result<VorereroCredential> getVorereroCredentialByAccessKey(const std::string& accessKey) = 0;
};

CredentialLookup& ProcessCredentialLookup();

}  // namespace vorerero::bridge::admin
