/*
 * Builds the logging context of a request: newContext reads three route variables through routeVar
 * and hands them to newWebContext, which gathers the request information and attaches it to a
 * child of r.Ctx. The request itself stays unchanged, so callers must pass on the returned Context
 * for later log entries to carry the information.
 */
#include "cmd/web_context.h"

#include "cmd/logger/logger.h"
#include "pkg/handlers/forwarded.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::cmd {

std::string routeVar(const http::Request& r, const std::string& name) {
  auto it = r.Vars.find(name);
  return it == r.Vars.end() ? std::string() : it->second;
}

Context newWebContext(const http::Request& r, http::ResponseWriter& /*w*/, const std::string& api,
                      const std::string& bucket, const std::string& object, const std::string& prefix) {
  // Null when the context holds no request id; the information then carries an empty one.
  const std::string* requestID = r.Ctx.Value(reqtrace::RequestIDKey);
  logger::ReqInfo info{.RequestID = requestID ? *requestID : std::string(),
                       .RemoteHost = handlers::GetSourceIP(r),
                       .UserAgent = http::HeaderGet(r.Header, "User-Agent"),
                       .API = api,
                       .BucketName = bucket,
                       .ObjectName = prefix.empty() ? object : prefix,
                       .Tags = {}};
  return logger::SetReqInfo(r.Ctx, std::move(info));
}

Context newContext(const http::Request& r, http::ResponseWriter& w, const std::string& api) {
  return newWebContext(r, w, api, routeVar(r, "bucket"), routeVar(r, "object"), routeVar(r, "prefix"));
}

}  // namespace vorerero::cmd
