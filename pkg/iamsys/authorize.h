// Allow or deny for every request the system authorizes. Every failure
// denies (the Decide forms say which failed); before Start every entry denies without reading or logging.
// Thread safety: any thread. Each decision reads the IAM tables afresh.
#pragma once

#include "pkg/base/context.h"
#include "pkg/iam/policy/policy.h"
#include "pkg/policy/policy.h"

namespace vorerero::iamsys {

// A request of a known caller: IamArgs->UserName when set, else the access
// key AccountName (which must be active). Logs one ALLOW or DENY line.
bool IamAllows(const Context& ctx, const iam::policy::Args& args);
// The same; the S3 front end's entry for signed requests.
bool IsAllowed(const Context& ctx, const iam::policy::Args& args);
// An anonymous S3 request: the bucket's policy, or args.IsOwner when the
// bucket has none. Logs nothing.
bool IsS3Allowed(const Context& ctx, const vorerero::policy::Args& args);

// The same decisions, telling a refusal from a decision that could not be
// made: an error (its cause) when the caller, its key or a policy could not
// be read, or before Start. The caller must refuse then (nothing is
// allowed), but it is no answer about the caller's rights.
Result<bool> DecideIam(const Context& ctx, const iam::policy::Args& args);
Result<bool> DecideS3(const Context& ctx, const vorerero::policy::Args& args);

}  // namespace vorerero::iamsys
