// Object listings of the Cloud Storage gateway over the service's pages:
// an S3 marker that is a name becomes the page token that starts after it,
// and a marker the gateway handed out ("{vorerero}" + token) carries the
// token itself. The hidden prefix never shows unless asked for.
#include "cmd/gateway/gcs/gcs_gateway.h"
#include "cmd/gateway/gcs/metadata.h"
#include "cmd/gateway/gcs/object_errors.h"
#include "cmd/logger/logger.h"

namespace vorerero::cmd::gcs {

namespace {

struct listedPage {
  std::vector<ObjectInfo> Objects;
  std::vector<std::string> Prefixes;
  std::string NextToken;
  std::string Greatest;  // the greatest name or prefix gathered
};

bool hiddenEntry(const ObjectAttrs& e, const std::string& prefix) {
  if (e.Prefix == kHiddenPrefix) return true;
  if (prefix.starts_with(kHiddenPrefix)) return false;
  return e.Prefix.starts_with(kHiddenPrefix) || (e.Prefix.empty() && e.Name.starts_with(kHiddenPrefix));
}

// Pages from token until one yields an entry or the listing ends: a page of
// hidden entries only gives nothing.
Result<listedPage> listPages(const Context& ctx, const StorageClient& client, const std::string& bucket,
                             const std::string& prefix, const std::string& delimiter, std::string token,
                             int64_t maxKeys, bool logCancel) {
  listedPage out;
  for (;;) {
    auto page = client.ListObjects(ctx, bucket, prefix, delimiter, token, maxKeys);
    if (!page) {
      if (logCancel || !errors::Is(page.error(), ErrCanceled)) logger::LogIf(ctx, page.error());
      return Unexpected(gcsToObjectError(page.error(), bucket, prefix));
    }
    for (const ObjectAttrs& e : page->Entries) {
      if (hiddenEntry(e, prefix)) continue;
      const std::string& key = e.Prefix.empty() ? e.Name : e.Prefix;
      if (e.Prefix.empty()) {
        out.Objects.push_back(fromGCSAttrsToObjectInfo(e));
      } else {
        out.Prefixes.push_back(e.Prefix);
      }
      if (key > out.Greatest) out.Greatest = key;
    }
    out.NextToken = std::move(page->NextPageToken);
    if (out.NextToken.empty() || !out.Objects.empty() || !out.Prefixes.empty()) return out;
    token = out.NextToken;
  }
}

}  // namespace

Result<ListObjectsInfo> gcsGateway::ListObjects(const Context& ctx, const std::string& bucket,
                                                const std::string& prefix, const std::string& marker,
                                                const std::string& delimiter, int64_t maxKeys) {
  ListObjectsInfo result;
  if (maxKeys == 0) return result;
  std::string token;
  if (marker.starts_with(kMarkerPrefix)) {
    token = marker.substr(kMarkerPrefix.size());
  } else if (!marker.empty()) {
    token = toGCSPageToken(marker);
  }
  VORERERO_TRY(listedPage page, listPages(ctx, client_, bucket, prefix, delimiter, token, maxKeys, false));
  result.IsTruncated = !page.NextToken.empty();
  // Without a delimiter the S3 caller continues from the last key itself.
  if (result.IsTruncated && !delimiter.empty() && !page.Greatest.empty()) {
    result.NextMarker = std::string(kMarkerPrefix) + toGCSPageToken(page.Greatest);
  }
  result.Objects = std::move(page.Objects);
  result.Prefixes = std::move(page.Prefixes);
  return result;
}

Result<ListObjectsV2Info> gcsGateway::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                    const std::string& prefix, const std::string& continuationToken,
                                                    const std::string& delimiter, int64_t maxKeys, bool,
                                                    const std::string& startAfter) {
  ListObjectsV2Info result;
  result.ContinuationToken = continuationToken;
  if (maxKeys == 0) return result;
  std::string token = continuationToken;
  if (token.empty() && !startAfter.empty()) token = toGCSPageToken(startAfter);
  VORERERO_TRY(listedPage page, listPages(ctx, client_, bucket, prefix, delimiter, token, maxKeys, true));
  result.IsTruncated = !page.NextToken.empty();
  result.NextContinuationToken = std::move(page.NextToken);
  result.Objects = std::move(page.Objects);
  result.Prefixes = std::move(page.Prefixes);
  return result;
}

}  // namespace vorerero::cmd::gcs
