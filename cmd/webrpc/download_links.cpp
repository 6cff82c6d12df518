#include "cmd/webrpc/download_links.h"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/auth/signature_v4_parser.h"
#include "cmd/auth/signature_v4_utils.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorerero::cmd::webrpc {

namespace {

constexpr int64_t kMaxPresignedExpiry = 604800;  // seven days, S3's most

}  // namespace

std::string getEncodedObjectsString(std::string_view bucket, std::string_view prefix,
                                    const std::vector<WebObjectVersion>& objects) {
  std::string text;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (i > 0) text += '&';
    text += fmt::format("{}/{}{}v={}", bucket, prefix, objects[i].Name, objects[i].VersionID);
  }
  return fmt::format("{}-{}", encoding::HexEncode(digest::SHA256(text)), objects.size());
}

std::string objectLinkAudience(std::string_view host, std::string_view bucket, std::string_view object,
                               std::string_view versionID) {
  std::string out(host);
  out += s3client::s3utils::EncodePath(fmt::format("/vorerero/download/{}/{}", bucket, object));
  if (!versionID.empty()) {
    out += "?versionId=";
    out += versionID;
  }
  return out;
}

std::string zipLinkAudience(std::string_view host, std::string_view zipKey) {
  return std::string(host) + s3client::s3utils::EncodePath(fmt::format("/vorerero/zip/{}", zipKey));
}

std::string linkWithToken(std::string_view audience, std::string_view token) {
  return fmt::format("{}{}token={}", audience, audience.find('?') == std::string_view::npos ? '?' : '&', token);
}

int64_t linkExpiresAt(int64_t now, int64_t expiry) {
  constexpr int64_t kLatest = 9'000'000'000'000'000'000;  // below the time claims' bound
  int64_t at = 0;
  if (__builtin_add_overflow(now, expiry, &at)) return expiry > 0 ? kLatest : -1;
  if (at > kLatest) return kLatest;
  return at > 0 ? at : std::min<int64_t>(at, -1);
}

std::string presignedGetURL(const presignedGet& p) {
  const std::string scope = getScope(p.t, p.region);
  const int64_t expires = p.expiry >= 1 && p.expiry < kMaxPresignedExpiry ? p.expiry : kMaxPresignedExpiry;
  const std::string query = fmt::format(
      "X-Amz-Algorithm={}&X-Amz-Credential={}&X-Amz-Date={}&X-Amz-Expires={}&X-Amz-SignedHeaders=host", signV4Algorithm,
      s3client::s3utils::PercentEncodeSlash(p.accessKey + "/" + scope), formatISO8601(p.t), expires);
  // The object's own S3 path: every byte of the key as it is.
  const std::string path = fmt::format("/{}/{}", p.bucket, p.object);
  http::Header signedHeaders;
  http::HeaderSet(signedHeaders, "Host", p.host);
  const std::string canonical = getCanonicalRequest(signedHeaders, unsignedPayload, query, path, "GET");
  const std::string signingKey = getSigningKey(p.secretKey, p.t, p.region, "s3");
  const std::string signature = getSignature(signingKey, getStringToSign(canonical, p.t, scope));
  return fmt::format("{}{}?{}&X-Amz-Signature={}", p.host, s3client::s3utils::EncodePath(path), query, signature);
}

}  // namespace vorerero::cmd::webrpc
