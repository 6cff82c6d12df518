/*
 * Does locally what some S3 providers are not relied on to do. The completion checks page through
 * a bucket's uploads or an upload's parts and return an empty Error when the completion may go on.
 * The copy path tests the raw request headers against the source, then copies; the V2 listing is
 * rebuilt from one V1 page. Operations are called as s3BackendClient:: to switch off virtual
 * dispatch, since the overrides that use these functions would otherwise be entered again.
 */
#include "cmd/bridge/router/backend_s3_procedures.h"

#include <set>
#include <utility>

#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"
#include "cmd/preconditions.h"
#include "pkg/base/ascii.h"
#include "pkg/http/header.h"

namespace vorerero::bridge::router {

const Error errUploadListingStuck = errors::New("backend's upload listing repeats its markers");
const Error errPartListingStuck = errors::New("backend's part listing does not advance");
const Error& errCopyPreconditionUnmet = cmd::errPreconditionFailed;

// Runs through the whole record, so the last match decides even when its list is empty: an earlier
// spelling that has values is then not used. The pointer leads into h and holds only as long as
// that entry does.
const std::vector<std::string>* rawHeaderValues(const s3client::http::Header& h, std::string_view name) {
  const std::vector<std::string>* found = nullptr;
  for (const auto& [key, values] : h) {
    if (ascii::EqualFold(key, name)) found = &values;
  }
  return found == nullptr || found->empty() ? nullptr : found;
}

std::string rawHeaderFirst(const s3client::http::Header& h, std::string_view name) {
  const std::vector<std::string>* values = rawHeaderValues(h, name);
  return values == nullptr ? std::string() : values->front();
}

void rawHeaderErase(s3client::http::Header& h, std::string_view name) {
  std::erase_if(h, [name](const auto& entry) { return ascii::EqualFold(entry.first, name); });
}

// The erase comes first, as assigning to the canonical key alone would leave other spellings
// beside it. name must not view a key held in h, since the erase would free it before the
// canonical key is built.
void rawHeaderPut(s3client::http::Header& h, std::string_view name, std::vector<std::string> values) {
  rawHeaderErase(h, name);
  h[s3client::http::CanonicalHeaderKey(name)] = std::move(values);
}

const cmd::PartInfo* firstTooSmallPart(const std::vector<cmd::PartInfo>& parts) {
  // i + 1 < size() keeps an empty vector from wrapping around to a huge bound, as size() - 1
  // would. Sizes of 5 MiB, 4 MiB and 1 MiB give the second part; 5 MiB and 1 MiB give nullptr.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].Size < kMinPartSize) return &parts[i];
  }
  return nullptr;
}

Error lookUpUpload(const Context& ctx, s3BackendClient& c, const std::string& bucket, const std::string& object,
                   const std::string& uploadID, bool checkName) {
  std::string keyMarker;
  std::string uploadIDMarker;
  bool found = false;
  bool nameSeen = false;
  // Every pair of markers asked with: a provider that hands one back again
  // would keep us listing forever.
  std::set<std::pair<std::string, std::string>> asked{{"", ""}};
  for (;;) {
    if (Error err = ctx.Err()) return err;
    auto page =
        c.s3BackendClient::ListMultipartUploads(ctx, bucket, "", keyMarker, uploadIDMarker, "", kProviderPageSize);
    // A passing fault of the listing is not a lost upload.
    if (!page) return cmd::ErrorRespToObjectError(page.error(), std::array<std::string, 2>{bucket, object});
    for (const cmd::MultipartInfo& upload : page->Uploads) {
      if (upload.UploadID == uploadID) found = true;
      if (upload.Object == object) nameSeen = true;
    }
    if (found) break;
    if (page->NextKeyMarker.empty() && page->NextUploadIDMarker.empty()) break;
    // Pages that return (a,1), (b,2), (a,1) stop at the third, as (a,1) was inserted after the
    // first. Comparing with the previous pair only would miss such a cycle.
    if (!asked.emplace(page->NextKeyMarker, page->NextUploadIDMarker).second) {
      logger::LogIf(ctx, errUploadListingStuck);
      return errUploadListingStuck;
    }
    keyMarker = page->NextKeyMarker;
    uploadIDMarker = page->NextUploadIDMarker;
  }
  if (!found) return cmd::InvalidUploadID{.UploadID = uploadID};
  if (checkName && !nameSeen) return cmd::ObjectNotFound{.Bucket = bucket, .Object = object};
  return {};
}

Error checkPartSizes(const Context& ctx, s3BackendClient& c, const std::string& bucket, const std::string& object,
                     const std::string& uploadID, const cmd::ObjectOptions& opts, bool strict) {
  // Collected over the pages before a size is checked, because only the end of the listing shows
  // which part is last; checking page by page would exempt the last part of each page.
  std::vector<cmd::PartInfo> parts;
  int64_t marker = 0;
  for (;;) {
    if (Error err = ctx.Err()) return err;
    auto page = c.s3BackendClient::ListObjectParts(ctx, bucket, object, uploadID, marker, kProviderPageSize, opts);
    if (!page) {
      if (strict) return page.error();
      break;
    }
    // Also ends a page of no parts that claims a MaxParts of 0.
    if (page->Parts.empty()) break;
    parts.insert(parts.end(), page->Parts.begin(), page->Parts.end());
    // Compared with the page size the provider reports, not the one asked for, so a provider that
    // caps its pages at 500 is still read on after a full page of 500.
    if (static_cast<int64_t>(page->Parts.size()) != page->MaxParts) break;
    // Part numbers rise; a marker that does not would repeat pages.
    if (page->NextPartNumberMarker <= marker) {
      logger::LogIf(ctx, errPartListingStuck);
      if (strict) return errPartListingStuck;
      break;
    }
    marker = page->NextPartNumberMarker;
  }
  if (firstTooSmallPart(parts) != nullptr) return cmd::PartTooSmall{};
  return {};
}

Error checkCopyPreconditions(const Context& ctx, s3BackendClient& c, const std::string& srcBucket,
                             const std::string& srcObject) {
  const s3client::http::Header& raw = c.sdk().GetRawRequestHeaders();
  bool conditional = false;
  for (std::string_view name : copyPreconditionHeaders) {
    // A header that is present with an empty first value counts as no condition.
    if (!rawHeaderFirst(raw, name).empty()) conditional = true;
  }
  if (!conditional) return {};
  auto src = c.s3BackendClient::GetObjectInfo(ctx, srcBucket, srcObject, {});
  if (!src) return src.error();
  http::Header conditions;  // compares names without regard to case
  for (const auto& [name, values] : raw) {
    // Assigning an empty list would wipe values stored under another spelling.
    if (!values.empty()) conditions[name] = values;
  }
  // True means that a condition failed and the copy must stop.
  if (cmd::CheckCopyObjectPreconditionHeaders(*src, conditions)) return errCopyPreconditionUnmet;
  return {};
}

Result<cmd::ObjectInfo> copyIfConditionsHold(const Context& ctx, s3BackendClient& c, const std::string& srcBucket,
                                             const std::string& srcObject, const std::string& destBucket,
                                             const std::string& destObject, const cmd::ObjectInfo& srcInfo,
                                             const cmd::ObjectOptions& srcOpts, const cmd::ObjectOptions& destOpts) {
  if (Error err = checkCopyPreconditions(ctx, c, srcBucket, srcObject)) return Unexpected(err);
  return c.s3BackendClient::CopyObject(ctx, srcBucket, srcObject, destBucket, destObject, srcInfo, srcOpts, destOpts);
}

Result<cmd::ListObjectsV2Info> listV2FromV1(const Context& ctx, s3BackendClient& c, const std::string& bucket,
                                            const std::string& prefix, const std::string& continuationToken,
                                            const std::string& delimiter, int64_t maxKeys,
                                            const std::string& startAfter) {
  // The first page has no token and starts from startAfter; later pages go on from the token,
  // which is already past it.
  const std::string& marker = continuationToken.empty() ? startAfter : continuationToken;
  VORERERO_TRY(cmd::ListObjectsInfo page,
               c.s3BackendClient::ListObjects(ctx, bucket, prefix, marker, delimiter, maxKeys));
  // A V1 page names no next marker without a delimiter; its last entry is
  // where the next page starts, or the caller could never go on.
  if (page.IsTruncated && page.NextMarker.empty()) {
    if (!page.Objects.empty()) page.NextMarker = page.Objects.back().Name;
    // Objects and prefixes are two sorted lists of one page, so the later of their last entries
    // ends it: with "a/2" and "b/" the marker is "b/". Stopping at "a/2" would list "b/" again.
    if (!page.Prefixes.empty() && page.Prefixes.back() > page.NextMarker) page.NextMarker = page.Prefixes.back();
  }
  return cmd::ListObjectsV2Info{.IsTruncated = page.IsTruncated,
                                .ContinuationToken = continuationToken,
                                .NextContinuationToken = std::move(page.NextMarker),
                                .Objects = std::move(page.Objects),
                                .Prefixes = std::move(page.Prefixes)};
}

}  // namespace vorerero::bridge::router
