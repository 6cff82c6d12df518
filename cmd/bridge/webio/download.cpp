#include "cmd/bridge/webio/download.h"

#include <fmt/format.h>

#include "cmd/api_headers.h"
#include "cmd/auth/console_tokens.h"
#include "cmd/bridge/webio/link_access.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/errors/web_api_errors.h"
#include "cmd/httprange.h"
#include "cmd/logger/logger.h"
#include "cmd/s3api/object_reads.h"
#include "cmd/web_context.h"
#include "pkg/iam/policy/policy.h"
#include "pkg/iamsys/authorize.h"

namespace vorerero::bridge::webio {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string firstValue(const http::Request& r, const std::string& key) { return http::ValuesGet(r.URL.Query(), key); }

void serveDownload(const cmd::vorereroHandlers& h, http::ResponseWriter& w, http::Request& r) {
  Context ctx = cmd::newContext(r, w, "WebDownload");
  const std::string bucket = cmd::routeVar(r, "bucket");
  const std::string object = cmd::routeVar(r, "object");
  const std::string versionID = firstValue(r, "versionId");
  const std::string token = firstValue(r, "token");

  // The link must be used exactly as issued: host, path and query.
  if (Error err = cmd::ValidateTokenURLPathWithRequest(token, r)) {
    cmd::writeWebErrorResponse(w, cmd::errAuthenticationFailed);
    return;
  }
  auto args = getIamArgsFromToken(token, versionID.empty() ? "s3:GetObject" : "s3:GetObjectVersion", bucket);
  if (!args) {
    cmd::writeWebErrorResponse(w, args.error());
    return;
  }
  args->ObjectName = object;
  if (!versionID.empty()) args->ConditionValues["versionid"] = {versionID};
  if (!iamsys::IamAllows(ctx, *args)) {
    writeCode(w, cmd::ErrAccessDenied);
    return;
  }

  std::optional<cmd::HTTPRangeSpec> range;
  if (std::string spec = http::HeaderGet(r.Header, "Range"); !spec.empty()) {
    auto parsed = cmd::parseRequestRangeSpec(spec);
    if (parsed) {
      range = std::move(*parsed);
    } else if (parsed.error() == cmd::errInvalidRange) {
      writeCode(w, cmd::ErrInvalidRange);
      return;
    }  // any other malformed range: the whole object
  }
  // No header of the browser's request (conditions, encryption keys) takes
  // part in the read.
  http::Request bare;
  bare.Ctx = r.Ctx;
  cmd::objectRead got = cmd::getObject(ctx, h, bare, bucket, object, versionID, range ? &*range : nullptr);
  if (got.code != cmd::ErrNone) {
    writeCode(w, got.code);
    return;
  }
  cmd::GetObjectReader& reader = *got.reader;
  if (reader.ObjInfo.IsDeleteMarker) {
    writeCode(w, versionID.empty() ? cmd::ErrNoSuchKey : cmd::ErrNoSuchVersion);
    return;
  }
  http::Header before = w.Headers();
  if (Error err = cmd::setObjectHeaders(w, reader.ObjInfo, range ? &*range : nullptr)) {
    logger::LogIf(ctx, err);
    w.Headers() = std::move(before);
    cmd::writeWebErrorResponse(w, err);
    return;
  }
  http::HeaderSet(w.Headers(), "Content-Disposition", contentDisposition(downloadName(object)));

  // A 206 goes out with the first byte too: a read that fails before it is
  // an error reply, ranged or not, framed by its own length and without the
  // object's headers; one that fails later ends the reply short (the
  // connection closes).
  bool started = false;
  if (Error err = cmd::sendObjectBody(w, reader, range.has_value(), started)) {
    logger::LogIf(ctx, err);
    if (!started) {
      w.Headers() = std::move(before);
      cmd::writeWebErrorResponse(w, err);
    }
  }
}

}  // namespace

std::string downloadName(std::string_view object) {
  if (object.empty()) return ".";
  size_t end = object.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  std::string_view trimmed = object.substr(0, end + 1);
  size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

std::string contentDisposition(std::string_view name) {
  std::string plain;
  std::string encoded;
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7f) {
      if (c == '"' || c == '\\') plain += '\\';
      plain += static_cast<char>(c);
    }
    if (unreserved(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  // filename* first: parsers that take the first name get the exact one.
  return fmt::format("attachment; filename*=UTF-8''{}; filename=\"{}\"", encoded, plain);
}

http::Handler NewDownloadHandler(std::shared_ptr<const cmd::vorereroHandlers> h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) { serveDownload(*h, w, r); };
}

}  // namespace vorerero::bridge::webio
