/*
 * Turns an object's stored description and a request's query into response headers.
 * setObjectHeaders starts from setCommonHeaders, adds fields and metadata from the ObjectInfo,
 * then works out the lengths through objectReadSize and GetOffsetLength. Setting a header replaces
 * its earlier value, so order decides which one wins; setHeadGetRespHeaders must run after
 * setObjectHeaders for the query's values to hold.
 */
#include "cmd/api_headers.h"

#include <fmt/format.h>

#include "cmd/crypto/metadata.h"
#include "cmd/get_object_reader.h"
#include "cmd/object_names.h"
#include "cmd/server_globals.h"
#include "pkg/base/ascii.h"
#include "pkg/base/http_text.h"

namespace vorerero::cmd {

namespace {

// Query parameter -> response header.
const std::vector<std::pair<std::string_view, std::string_view>>& supportedHeadGetReqParams() {
  // Built once, on the first call; the views stay valid because they point at string literals.
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"response-expires", "Expires"},
      {"response-content-type", "Content-Type"},
      {"response-cache-control", "Cache-Control"},
      {"response-content-encoding", "Content-Encoding"},
      {"response-content-language", "Content-Language"},
      {"response-content-disposition", "Content-Disposition"},
  };
  return table;
}

// Ignoring case matters, since stored keys may be spelled "x-vorerero-internal-..." as well.
bool isInternalKey(std::string_view key) { return ascii::HasPrefixFold(key, ReservedMetadataPrefix); }

}  // namespace

void setHeaderFromUserText(http::Header& h, std::string_view name, std::string_view value) {
  if (!http::ValidHeaderFieldName(name)) return;
  http::HeaderSet(h, name, http::SanitizeHeaderValue(value));
}

namespace {

// User metadata goes out under its name in lower case, as S3 stores and
// answers it: clients keep the case of what follows the prefix.
bool setUserMetadataHeader(http::Header& h, std::string_view name, std::string_view value) {
  static constexpr std::string_view prefix = "x-amz-meta-";
  // A name shorter than the prefix is fine here: substr clamps its length and the comparison
  // fails.
  if (!ascii::EqualFold(name.substr(0, prefix.size()), prefix)) return false;
  // True means "handled", not "sent": the name belongs to user metadata, so the caller has nothing
  // left to do with it.
  if (!http::ValidHeaderFieldName(name)) return true;
  std::string lower(name);
  for (char& c : lower) c = ascii::Lower(c);
  // emplace keeps an existing entry, and lookups ignore case, so an entry under another spelling
  // has to go first for the new name and value to take effect.
  h.erase(lower);
  h.emplace(std::move(lower), std::vector<std::string>{http::SanitizeHeaderValue(value)});
  return true;
}

}  // namespace

void setCommonHeaders(http::ResponseWriter& w) {
  http::Header& h = w.Headers();
  http::HeaderSet(h, "Server", fmt::format("Vorerero/{}", dezodReleaseVersion));
  if (!globalServerRegion().empty()) http::HeaderSet(h, "X-Amz-Bucket-Region", globalServerRegion());
  http::HeaderSet(h, "Accept-Ranges", "bytes");
  crypto::RemoveSensitiveHeaders(h);
}

Result<int64_t> objectReadSize(const ObjectInfo& objInfo) {
  if (crypto::IsEncrypted(objInfo.UserDefined)) return objInfo.DecryptedSize();
  if (!objInfo.IsCompressed()) return objInfo.Size;
  const int64_t actual = objInfo.GetActualSize();
  // A negative size signals that the stored one is absent or unreadable.
  if (actual < 0) return Unexpected(errInvalidDecompressedSize);
  return actual;
}

Error setObjectHeaders(http::ResponseWriter& w, ObjectInfo& objInfo, const HTTPRangeSpec* rs) {
  setCommonHeaders(w);
  http::Header& h = w.Headers();
  http::HeaderSet(h, "Last-Modified", httptext::FormatDate(objInfo.ModTime));
  if (!objInfo.ETag.empty()) setHeaderFromUserText(h, "ETag", fmt::format("\"{}\"", objInfo.ETag));
  if (!objInfo.ContentType.empty()) setHeaderFromUserText(h, "Content-Type", objInfo.ContentType);
  if (!objInfo.ContentEncoding.empty()) setHeaderFromUserText(h, "Content-Encoding", objInfo.ContentEncoding);
  // Has to come before the loop below, which would otherwise send the entry like other metadata.
  if (auto it = objInfo.UserDefined.find("x-amz-storage-class");
      it != objInfo.UserDefined.end() && it->second == "STANDARD") {
    objInfo.UserDefined.erase(it);
  }
  if (objInfo.Expires != Time{}) http::HeaderSet(h, "Expires", httptext::FormatDate(objInfo.Expires));
  for (const auto& [key, value] : objInfo.UserDefined) {
    if (isInternalKey(key) || setUserMetadataHeader(h, key, value)) continue;
    setHeaderFromUserText(h, key, value);
  }

  // Both steps can fail and come before Content-Length is set, so a failed call adds no length of
  // its own.
  VORERERO_TRY(int64_t totalObjectSize, objectReadSize(objInfo));
  VORERERO_TRY(auto ol, GetOffsetLength(rs, totalObjectSize));
  http::HeaderSet(h, "Content-Length", fmt::format("{}", ol.Length));
  if (rs != nullptr) {
    // The last position is inclusive: offset 2 and length 4 of a ten-byte object give "bytes
    // 2-5/10".
    http::HeaderSet(h, "Content-Range",
                    fmt::format("bytes {}-{}/{}", ol.Offset, ol.Offset + ol.Length - 1, totalObjectSize));
  }
  if (!objInfo.VersionID.empty()) setHeaderFromUserText(h, "X-Amz-Version-Id", objInfo.VersionID);
  return {};
}

void setHeadGetRespHeaders(http::ResponseWriter& w, const http::Values& reqParams) {
  for (const auto& [param, header] : supportedHeadGetReqParams()) {
    auto it = reqParams.find(std::string(param));
    // A parameter not in the query leaves the object's own header as it was.
    if (it == reqParams.end()) continue;
    std::vector<std::string> values;
    for (const std::string& v : it->second) values.push_back(http::SanitizeHeaderValue(v));
    http::HeaderSetValues(w.Headers(), header, std::move(values));
  }
}

}  // namespace vorerero::cmd
