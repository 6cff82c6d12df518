/*
 * Stores the raw body of a request as one object. serveUpload goes from refusals to the write:
 * login and policy, declared length, bucket lookup, then the write chain, and the body is handed
 * on only after all of these have passed. Each failure sends one error reply and returns, so
 * status 200 goes out only once the object is stored and its headers are set.
 */
#include "cmd/bridge/webio/upload.h"

#include "cmd/api_headers.h"
#include "cmd/auth/console_tokens.h"
#include "cmd/bridge/webio/link_access.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/errors/web_api_errors.h"
#include "cmd/logger/logger.h"
#include "cmd/put_obj_reader.h"
#include "cmd/s3api/conventions.h"
#include "cmd/web_context.h"
#include "pkg/hash/reader.h"
#include "pkg/iam/policy/policy.h"
#include "pkg/iamsys/authorize.h"

namespace vorerero::bridge::webio {

namespace {

// A valid console login whose user may do action on bucket/object.
bool consoleAllows(const Context& ctx, const http::Request& r, const std::string& action, const std::string& bucket,
                   const std::string& object) {
  auto claims = cmd::webRequestAuthenticate(r);
  // A failed login and a policy denial both come back as false, so the caller gives the same
  // access denied reply for either.
  if (!claims) return false;
  iam::policy::Args args;
  args.Action = action;
  args.BucketName = bucket;
  args.ObjectName = object;
  args.IamArgs = iam::policy::IAMArgs{.UserName = claims->Subject};
  return iamsys::IamAllows(ctx, args);
}

void serveUpload(const cmd::vorereroHandlers& h, http::ResponseWriter& w, http::Request& r) {
  Context ctx = cmd::newContext(r, w, "WebUpload");
  const std::string bucket = cmd::routeVar(r, "bucket");
  const std::string object = cmd::routeVar(r, "object");
  if (!consoleAllows(ctx, r, "s3:PutObject", bucket, object)) {
    writeCode(w, cmd::ErrAccessDenied);
    return;
  }
  // Only a negative length is refused; 0 passes, so an empty body goes on to the write.
  if (r.ContentLength < 0) {
    cmd::writeWebErrorResponse(w, cmd::errSizeUnspecified);
    return;
  }
  Result<conf::VirtualBucket> vb = h.Bridge().GetBucket(ctx, bucket);
  if (!vb) {
    cmd::writeWebErrorResponse(w, vb.error());
    return;
  }
  Result<std::shared_ptr<cmd::MiddlewareLayer>> chain = cmd::newObjectWriteChain(ctx, h.Services());
  if (!chain) {
    cmd::writeWebErrorResponse(w, chain.error());
    return;
  }
  // Stands in when the request has no body. src is only a reference, so noBody is declared at
  // function scope to outlive the write that reads through it.
  io::StringReader noBody("");
  io::Reader& src = r.Body ? *r.Body : noBody;
  auto hashed = hash::Reader::New(src, r.ContentLength, "", "", r.ContentLength);
  if (!hashed) {
    cmd::writeWebErrorResponse(w, hashed.error());
    return;
  }
  cmd::PutObjReader data = cmd::NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hashed)), nullptr, "");
  cmd::ObjectOptions opts;
  opts.UserDefined["content-type"] = "application/octet-stream";
  opts.Rollbacks = std::make_shared<cmd::Rollbacker>();
  Result<cmd::ObjectInfo> stored = (*chain)->PutObject(ctx, *vb, object, data, opts);
  if (!stored) {
    logger::LogIf(ctx, stored.error());
    cmd::writeWebErrorResponse(w, stored.error());
    return;
  }
  if (Error err = cmd::setObjectHeaders(w, *stored, nullptr)) {
    logger::LogIf(ctx, err);
    cmd::writeWebErrorResponse(w, err);
    return;
  }
  // The headers above describe the stored object, but this reply has no body, so the length is set
  // to 0 after them.
  http::HeaderSet(w.Headers(), "Content-Length", "0");
  w.WriteHeader(200);
}

}  // namespace

http::Handler NewUploadHandler(std::shared_ptr<const cmd::vorereroHandlers> h) {
  // The captured shared_ptr keeps the handlers alive for as long as the returned handler exists.
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) { serveUpload(*h, w, r); };
}

}  // namespace vorerero::bridge::webio
