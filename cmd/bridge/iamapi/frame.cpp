// HandleIAMRequest and the error reply.
#include <algorithm>
#include <array>

#include "cmd/auth/authorization.h"
#include "cmd/auth/signature_v4_utils.h"
#include "cmd/bridge/iamapi/iam_handlers.h"
#include "cmd/errors/service_unavailable.h"
#include "cmd/logger/logger.h"
#include "cmd/response/api_response.h"
#include "cmd/web_context.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/iamsys/xml_response.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::bridge::iamapi {

namespace {

const Error errShortBody = errors::New("the request body is shorter than its declared length");

std::string requestID(const http::Request& r) {
  const std::string* id = r.Ctx.Value(reqtrace::RequestIDKey);
  return id != nullptr ? *id : std::string();
}

enum class bodyKind { none, urlEncoded, multipart };

// How the body is read as a form: only for POST, PUT and PATCH, with the
// media type application/x-www-form-urlencoded or multipart/form-data
// (parameters allowed).
bodyKind formBody(const http::Request& r) {
  static constexpr std::array<std::string_view, 3> methods = {"POST", "PUT", "PATCH"};
  if (std::find(methods.begin(), methods.end(), r.Method) == methods.end()) return bodyKind::none;
  std::string media = http::HeaderGet(r.Header, "Content-Type");
  media = media.substr(0, media.find(';'));
  const size_t b = media.find_first_not_of(" \t");
  const size_t e = media.find_last_not_of(" \t");
  media = b == std::string::npos ? std::string() : media.substr(b, e - b + 1);
  std::transform(media.begin(), media.end(), media.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (media == "application/x-www-form-urlencoded") return bodyKind::urlEncoded;
  if (media == "multipart/form-data") return bodyKind::multipart;
  return bodyKind::none;
}

// The body, read whole: at most kMaxIamBodyLength bytes (checked before);
// one that ends short of its declared length is an error, so that no action
// runs on part of a form.
Result<std::string> readBody(http::Request& r) {
  if (!r.Body) return std::string();
  std::string body(static_cast<size_t>(std::min(r.ContentLength, kMaxIamBodyLength)), '\0');
  VORERERO_TRY(size_t n, io::ReadFull(*r.Body, std::span<char>(body)));
  if (n != body.size()) return Unexpected(errShortBody);
  return body;
}

// Whether the signature covers this body. The signature check takes a
// payload hash given in X-Amz-Content-Sha256 as it stands, and the body of
// this API holds the action and all its arguments: unchecked, a captured
// request could carry another form, and "UNSIGNED-PAYLOAD" would leave the
// form unsigned.
bool bodyIsSigned(std::string_view signedHash, std::string_view body) {
  std::string want(signedHash);
  std::transform(want.begin(), want.end(), want.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return want == encoding::HexEncode(digest::SHA256(body));
}

// The form of the request: the body's fields (for the media types and
// methods of formBody) and the URL query's.
requestForm parseRequestForm(const http::Request& r, const std::string& body) {
  requestForm f;
  f.Query = parseForm(r.URL.RawQuery);
  switch (formBody(r)) {
    case bodyKind::none:
      break;
    case bodyKind::urlEncoded:
      f.Body = parseForm(body);
      break;
    case bodyKind::multipart:
      f.Body = parseMultipartForm(body, headerParameter(http::HeaderGet(r.Header, "Content-Type"), "boundary"));
      break;
  }
  return f;
}

// The IAM code of a failed authentication: a refusal is 164 whatever its
// S3 code, but an identity store that could not be asked is an outage.
iamsys::APIErrorCode authenticationCode(cmd::APIErrorCode c) {
  if (c == cmd::ErrServiceUnavailable) return iamsys::code::kNotStarted;
  if (c == cmd::ErrInternalError) return iamsys::code::kServiceFailure;
  return iamsys::code::kAccessDenied;
}

constexpr iamsys::APIErrorCode kInvalidContentLength = 179;
constexpr iamsys::APIErrorCode kContentTooLong = 180;
constexpr iamsys::APIErrorCode kInvalidAction = 177;

}  // namespace

void writeIamXMLErrorResponse(http::ResponseWriter& w, const http::Request& r, iamsys::APIErrorCode code) {
  const iamsys::ErrorDescriptor& d = iamsys::GetDescriptor(code);
  cmd::writeResponse(w, d.StatusCode, iamsys::ErrorResponse(code, requestID(r)), cmd::mimeXML);
}

void HandleIAMRequest(http::ResponseWriter& w, http::Request& r) {
  Context ctx = cmd::newContext(r, w, "HandleIAMRequest");
  // A chunked body has no declared length (-1) and counts as below 1.
  if (r.ContentLength < 1) return writeIamXMLErrorResponse(w, r, kInvalidContentLength);
  if (r.ContentLength > kMaxIamBodyLength) return writeIamXMLErrorResponse(w, r, kContentTooLong);
  cmd::iamAuthorization authz = cmd::GetIamAuthorizationParameters(ctx, r);
  if (authz.code != cmd::ErrNone) return writeIamXMLErrorResponse(w, r, authenticationCode(authz.code));
  // The hash the signature was computed over; without a payload-hash header
  // this hashes the body again and puts it back.
  const std::string signedHash = cmd::getContentSha256Cksum(r, "iam");
  auto body = readBody(r);
  if (!body) {
    logger::LogIf(ctx, body.error());
    return writeIamXMLErrorResponse(w, r, kInvalidContentLength);
  }
  if (!bodyIsSigned(signedHash, *body)) return writeIamXMLErrorResponse(w, r, iamsys::code::kAccessDenied);
  const requestForm form = parseRequestForm(r, *body);
  // The body's fields come ahead of the query's.
  std::string name = firstValue(form.Body, "Action").value_or(firstValue(form.Query, "Action").value_or(""));
  auto it = iamActionHandlers.find(name);
  if (it == iamActionHandlers.end()) return writeIamXMLErrorResponse(w, r, kInvalidAction);
  const iamsys::AuthParams auth{.AccessKeyID = std::move(authz.params.AccessKeyID),
                                .UserName = std::move(authz.params.UserName),
                                .ConditionValues = std::move(authz.params.ConditionValues)};
  it->second(w, r, auth, form);
}

std::map<std::string, http::Handler, std::less<>> iamRouteHandlers() {
  return {{"HandleIAMRequest", HandleIAMRequest}};
}

}  // namespace vorerero::bridge::iamapi
