// Download links and presigned GETs: CreateObjectDownloadURL,
// CreateZipDownloadURL, PresignedGet.
#include <chrono>

#include "cmd/bridge/admin/credentials.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/server_globals.h"
#include "cmd/web_context.h"
#include "cmd/webrpc/answers.h"
#include "cmd/webrpc/checks.h"
#include "cmd/webrpc/download_links.h"
#include "cmd/webrpc/ui_version.h"
#include "cmd/webrpc/web_handlers.h"
#include "pkg/auth/jwt.h"

namespace vorerero::cmd::webrpc {

namespace {

const char* const kMandatory = "Bucket and Object are mandatory arguments.";

// Built directly with code 0 rather than from an error value, so the caller reads exactly the
// fixed text.
jsonRPCError mandatoryArguments() { return jsonRPCError{.Code = 0, .Message = kMandatory}; }

// A download token for audience, signed as the caller's console token is
// (its algorithm, the user's login signature), issued by that user.
Result<std::string> signDownloadToken(const Context& ctx, const http::Request& r, const std::string& audience,
                                      int64_t expiry) {
  // A missing token, an unknown user and an unavailable signature all end in the same
  // authentication error; the underlying cause is dropped.
  auto token = getValidTokenFromRequest(r);
  if (!token) return Unexpected(errAuthenticationFailed);
  auto user = GetUserFromToken(*token);
  if (!user) return Unexpected(errAuthenticationFailed);
  // Whole seconds since the epoch, taken once so that the issue time and the expiry are counted
  // from the same moment.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto key = (*user)->Signature(ctx);
  if (!key) return Unexpected(errAuthenticationFailed);
  auth::jwt::StandardClaims claims{
      .Audience = audience, .ExpiresAt = linkExpiresAt(now, expiry), .IssuedAt = now, .Issuer = (*user)->Name()};
  return auth::jwt::Sign(claims.ToJSON(), token->Alg(), *key);
}

// audience must be the very string that was signed: it is the token's audience and also the link
// that the token is added to.
Reply linkReply(const Result<std::string>& token, const std::string& audience) {
  if (!token) return std::unexpected(fromError(token.error()));
  return nlohmann::ordered_json{{"uiVersion", uiVersion()}, {"url", linkWithToken(audience, *token)}};
}

}  // namespace

// Access is decided when the link is used, for its issuer: here only the
// login is checked.
Reply vorereroWebHandlers::CreateObjectDownloadURL(Call& c, const CreateObjectDownloadURLArgs& a) const {
  Context ctx = newWebContext(c.r, c.w, "WebCreateObjectDownloadURL", a.BucketName, a.ObjectName, "");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  const std::string audience = objectLinkAudience(a.HostName, a.BucketName, a.ObjectName, a.VersionID);
  return linkReply(signDownloadToken(ctx, c.r, audience, a.Expiry), audience);
}

Reply vorereroWebHandlers::CreateZipDownloadURL(Call& c, const CreateZipDownloadURLArgs& a) const {
  Context ctx = newWebContext(c.r, c.w, "WebCreateZipDownloadURL", a.BucketName, "", "");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  // An empty selection is refused here, before any token is signed.
  if (a.BucketName.empty() || a.Objects.empty()) return std::unexpected(mandatoryArguments());
  // The bucket, prefix and object list are encoded into the audience, so the signature covers the
  // selection and not just the host.
  const std::string audience = zipLinkAudience(a.HostName, getEncodedObjectsString(a.BucketName, a.Prefix, a.Objects));
  return linkReply(signDownloadToken(ctx, c.r, audience, a.Expiry), audience);
}

// The URL addresses the object's own S3 path, which takes presigned
// requests (the console's download path takes only download tokens).
Reply vorereroWebHandlers::PresignedGet(Call& c, const PresignedGetArgs& a) const {
  Context ctx = newWebContext(c.r, c.w, "WebPresignedGet", a.BucketName, a.ObjectName, "");
  // Unlike for the download links, the permission on the object is checked now, before the URL is
  // signed. It also precedes the check for empty names, so a caller without the permission gets
  // the refusal and not the hint about arguments.
  if (Error err = isS3ActionAllowed(ctx, c.r, "s3:GetObject", a.BucketName, a.ObjectName)) {
    return std::unexpected(fromError(err));
  }
  if (a.BucketName.empty() || a.ObjectName.empty()) return std::unexpected(mandatoryArguments());
  auto user = getUserFromWebRequest(c.r);
  if (!user) return std::unexpected(serverError(errAuthenticationFailed));
  // The URL is signed with an S3 key pair of the user who is logged in, found by name, not with
  // the console token.
  auto keys = bridge::admin::ProcessCredentialLookup().getCredentialsByUserName((*user)->Name());
  if (!keys) return std::unexpected(fromError(keys.error()));
  // The first pair is used when the user has several. front() needs a non-empty list, so a
  // successful lookup has to mean at least one pair; the reference points into keys, which must
  // live until the URL is built.
  const auth::Credentials& key = keys->front();
  // The signing time is the current clock and the expiry goes in as the caller gave it, with no
  // limit applied here.
  std::string url = presignedGetURL({.host = a.HostName,
                                     .bucket = a.BucketName,
                                     .object = a.ObjectName,
                                     .accessKey = key.AccessKey,
                                     .secretKey = key.SecretKey,
                                     .region = globalServerRegion(),
                                     .expiry = a.Expiry,
                                     .t = std::chrono::system_clock::now()});
  return nlohmann::ordered_json{{"uiVersion", uiVersion()}, {"url", std::move(url)}};
}

}  // namespace vorerero::cmd::webrpc
