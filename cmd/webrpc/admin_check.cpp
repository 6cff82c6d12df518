/*
 * Runs the login check first, so that its own error is answered, then requires the administrator
 * flag; a failed flag lookup also refuses.
 */
#include "cmd/webrpc/admin_check.h"

#include "cmd/webrpc/answers.h"
#include "cmd/webrpc/checks.h"

namespace vorerero::cmd::webrpc {

std::optional<jsonRPCError> refuseUnlessAdministrator(const Context& ctx, http::Request& r) {
  if (Error err = isS3ActionAllowed(ctx, r, "", "", "")) return fromError(err);
  auto admin = isRequestFrorAdazi(r);
  if (!admin || !*admin) return accessDenied();
  return std::nullopt;
}

}  // namespace vorerero::cmd::webrpc
