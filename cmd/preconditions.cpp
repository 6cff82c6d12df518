/*
 * Decides whether a read or a copy may go on, given the request's conditions and the object's time
 * and ETag. Reads go through checkPreconditions, which replies 304 or 412 itself. Copies share
 * CheckCopyObjectPreconditionHeaders, which merely gives a verdict; it is used either directly
 * with a reply, or inside the function from copyPreconditionTest, which stores the failing object
 * so that the reply can be written later.
 */
#include "cmd/preconditions.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "cmd/api_headers.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/request_checks.h"
#include "pkg/base/http_text.h"

namespace vorerero::cmd {

namespace {

using namespace std::chrono;

// An absent, empty or unreadable date gives nothing, and the callers then skip that condition.
std::optional<Time> headerTime(const http::Header& h, std::string_view name) {
  std::string v = http::HeaderGet(h, name);
  if (v.empty()) return std::nullopt;
  return httptext::ParseDate(v);
}

// Not checked: the zero time, which is also the Unix epoch here.
bool unchecked(const ObjectInfo& o) { return o.ModTime == Time{}; }

// Must run before the status is written, since headers go out with it.
void setPreconditionHeaders(http::ResponseWriter& w, const ObjectInfo& o) {
  setCommonHeaders(w);
  http::HeaderSet(w.Headers(), "Last-Modified", httptext::FormatDate(o.ModTime));
  if (!o.ETag.empty()) setHeaderFromUserText(w.Headers(), "ETag", fmt::format("\"{}\"", o.ETag));
}

void writeNotModified(http::ResponseWriter& w, const ObjectInfo& o) {
  setPreconditionHeaders(w, o);
  w.WriteHeader(304);
}

void writePreconditionFailed(const Context& ctx, http::ResponseWriter& w, const http::Request& r, const ObjectInfo& o) {
  setPreconditionHeaders(w, o);
  writeErrorResponse(ctx, w, getAPIError(ErrPreconditionFailed), r.URL, guessIsBrowserReq(&r));
}

}  // namespace

// The extra second allows for HTTP dates having no fractions. An object changed at 07.4 seconds is
// announced as 07; when the client sends 07 back, 07.4 is not later than 08, so it counts as
// unchanged.
bool ifModifiedSince(Time objTime, Time givenTime) { return objTime > givenTime + seconds{1}; }

// Removes a single layer of quotes. For a lone quote the first step leaves an empty view, and the
// second then finds nothing to remove.
std::string canonicalizeETag(std::string_view etag) {
  if (etag.starts_with('"')) etag.remove_prefix(1);
  if (etag.ends_with('"')) etag.remove_suffix(1);
  return std::string(etag);
}

bool isETagEqual(std::string_view left, std::string_view right) {
  return canonicalizeETag(left) == canonicalizeETag(right);
}

bool checkPreconditions(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                        const ObjectInfo& objInfo) {
  if (r.Method != "GET" && r.Method != "HEAD") return false;
  if (unchecked(objInfo)) return false;
  // Tested first, so an unchanged object gives 304 even when If-Match would have failed with 412.
  if (auto t = headerTime(r.Header, "If-Modified-Since"); t && !ifModifiedSince(objInfo.ModTime, *t)) {
    writeNotModified(w, objInfo);
    return true;
  }
  if (auto t = headerTime(r.Header, "If-Unmodified-Since"); t && ifModifiedSince(objInfo.ModTime, *t)) {
    writePreconditionFailed(ctx, w, r, objInfo);
    return true;
  }
  // An object without an ETag fails any If-Match that names one, unlike in the copy check, which
  // skips the test.
  if (std::string m = http::HeaderGet(r.Header, "If-Match"); !m.empty() && !isETagEqual(objInfo.ETag, m)) {
    writePreconditionFailed(ctx, w, r, objInfo);
    return true;
  }
  if (std::string m = http::HeaderGet(r.Header, "If-None-Match"); !m.empty() && isETagEqual(objInfo.ETag, m)) {
    writeNotModified(w, objInfo);
    return true;
  }
  return false;
}

bool CheckCopyObjectPreconditionHeaders(const ObjectInfo& objInfo, const http::Header& h) {
  // For a copy an unmodified source is a failure, answered by the callers with 412 and not 304.
  if (auto t = headerTime(h, "x-amz-copy-source-if-modified-since"); t && !ifModifiedSince(objInfo.ModTime, *t)) {
    return true;
  }
  if (auto t = headerTime(h, "x-amz-copy-source-if-unmodified-since"); t && ifModifiedSince(objInfo.ModTime, *t)) {
    return true;
  }
  static constexpr std::array<std::string_view, 3> ssecCopyHeaders = {
      "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm",
      "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key",
      "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key-Md5"};
  std::string_view etag = objInfo.ETag;
  for (std::string_view name : ssecCopyHeaders) {
    // Presence alone counts, even with an empty value, and one of the three is enough.
    if (h.contains(name)) {
      // Shorter ETags are compared whole: no 32-character tail to take.
      if (etag.size() > 32) etag = etag.substr(etag.size() - 32);
      break;
    }
  }
  // The quotes are ignored on both sides. An empty source ETag skips this test and the next.
  if (std::string m = http::HeaderGet(h, "x-amz-copy-source-if-match");
      !m.empty() && !etag.empty() && !isETagEqual(etag, m)) {
    return true;
  }
  if (std::string m = http::HeaderGet(h, "x-amz-copy-source-if-none-match");
      !m.empty() && !etag.empty() && isETagEqual(etag, m)) {
    return true;
  }
  return false;
}

bool checkCopyObjectPreconditions(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                  const ObjectInfo& objInfo, const std::string& /*encETag*/) {
  if (r.Method != "PUT") return false;
  if (unchecked(objInfo)) return false;
  if (!CheckCopyObjectPreconditionHeaders(objInfo, r.Header)) return false;
  writePreconditionFailed(ctx, w, r, objInfo);
  return true;
}

CheckCopyPreconditionFn copyPreconditionTest(const http::Request& r,
                                             std::shared_ptr<std::optional<ObjectInfo>> failed) {
  // An empty function tells the caller that there is nothing to test.
  if (r.Method != "PUT") return nullptr;
  // The headers are copied because the function may run after r is gone; failed is shared with the
  // caller, who reads it afterwards.
  return [h = r.Header, failed = std::move(failed)](const ObjectInfo& oi, const std::string& encETag) {
    if (unchecked(oi)) return false;
    // The conditions are tested on a copy with the stored ETag put in. The object kept for the
    // reply is the unchanged one, so the 412 shows its ordinary ETag.
    ObjectInfo shown = oi;
    if (!encETag.empty()) shown.ETag = encETag;
    if (!CheckCopyObjectPreconditionHeaders(shown, h)) return false;
    *failed = oi;
    return true;
  };
}

void writeCopyPreconditionFailed(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                 const ObjectInfo& failed) {
  writePreconditionFailed(ctx, w, r, failed);
}

bool checkCopyObjectPartPreconditions(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                      const ObjectInfo& objInfo, const std::string& encETag) {
  // Parts follow the same rules as whole copies, so a change there reaches both.
  return checkCopyObjectPreconditions(ctx, w, r, objInfo, encETag);
}

}  // namespace vorerero::cmd
