/*
 * Turns a download token into the arguments of a policy check, and an error code into a web error
 * reply.
 */
#include "cmd/bridge/webio/link_access.h"

#include "cmd/auth/console_tokens.h"
#include "cmd/errors/web_api_errors.h"

namespace vorerero::bridge::webio {

Result<iam::policy::Args> getIamArgsFromToken(std::string_view token, const std::string& action,
                                              const std::string& bucket) {
  VORERERO_TRY(std::string issuer, cmd::GetIssuerFromToken(token));
  // ObjectName stays unset here; serveDownload fills it in before it calls IamAllows.
  iam::policy::Args args;
  args.Action = action;
  args.BucketName = bucket;
  args.IamArgs = iam::policy::IAMArgs{.UserName = issuer};
  return args;
}

void writeCode(http::ResponseWriter& w, cmd::APIErrorCode code) {
  cmd::writeWebErrorResponse(w, Error(cmd::getAPIError(code)));
}

}  // namespace vorerero::bridge::webio
