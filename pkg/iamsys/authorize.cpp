/*
 * Fetches the current service, evaluates the request through a CachedReads querier on its database
 * and returns the verdict. DecideIam and DecideS3 do the work; the bool entries wrap them and turn
 * an error into false, so a decision that could not be made denies.
 */
#include "pkg/iamsys/authorize.h"

#include "pkg/iamsys/decision.h"
#include "pkg/iamsys/errors.h"
#include "pkg/iamsys/service.h"

namespace vorerero::iamsys {

bool IamAllows(const Context& ctx, const iam::policy::Args& args) { return DecideIam(ctx, args).value_or(false); }

bool IsAllowed(const Context& ctx, const iam::policy::Args& args) { return IamAllows(ctx, args); }

bool IsS3Allowed(const Context& ctx, const vorerero::policy::Args& args) { return DecideS3(ctx, args).value_or(false); }

Result<bool> DecideIam(const Context& ctx, const iam::policy::Args& args) {
  auto s = current();
  if (!s) return Unexpected(Error(APIError{code::kNotStarted}));
  Error failure;
  bool allowed = iamAllows(*s, Querier::CachedReads(ctx, s->db()), args, {}, &failure);
  // Looked at before allowed, so the bool is never returned as an answer when the evaluation
  // reported a failure.
  if (failure) return Unexpected(failure);
  return allowed;
}

Result<bool> DecideS3(const Context& ctx, const vorerero::policy::Args& args) {
  auto s = current();
  if (!s) return Unexpected(Error(APIError{code::kNotStarted}));
  Error failure;
  bool allowed = isS3Allowed(Querier::CachedReads(ctx, s->db()), args, &failure);
  if (failure) return Unexpected(failure);
  return allowed;
}

}  // namespace vorerero::iamsys
