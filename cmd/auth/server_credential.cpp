#include "cmd/auth/server_credential.h"

#include "cmd/logger/fatal.h"

namespace vorerero::cmd {

const auth::Credentials& globalServerCredential() {
  static const auth::Credentials cred = [] {
    auto c = auth::GetNewCredentialsWithMetadata({}, "");
    if (!c) logger::fatal(c.error(), "");
    return *c;
  }();
  return cred;
}

}  // namespace vorerero::cmd
