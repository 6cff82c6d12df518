/*
 * Turns the two ends of a server-side copy into request headers, checks them, and cuts a source
 * into part ranges. The Marshal methods check nothing themselves, so validate has to run first.
 * calculateEvenSplits takes its count from partsRequired, so a total added up beforehand matches
 * the ranges produced later for the same sizes.
 */
#include "s3client/copy_options.h"

#include "pkg/base/ascii.h"
#include "pkg/base/http_text.h"
#include "s3client/error_response.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/encrypt/ssec.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace s3client {

using vorerero::Error;

void CopySrcOptions::Marshal(http::Header& h) const {
  std::string source = s3utils::EncodePath(Bucket + "/" + Object);
  // Added after the encoding, so that the "?" stays a separator and not part of the object name.
  if (!VersionID.empty()) source += "?versionId=" + VersionID;
  http::HeaderSet(h, "x-amz-copy-source", source);
  if (!MatchETag.empty()) http::HeaderSet(h, "x-amz-copy-source-if-match", MatchETag);
  if (!NoMatchETag.empty()) http::HeaderSet(h, "x-amz-copy-source-if-none-match", NoMatchETag);
  if (MatchModifiedSince != Time{}) {
    http::HeaderSet(h, "x-amz-copy-source-if-modified-since", vorerero::httptext::FormatDate(MatchModifiedSince));
  }
  if (MatchUnmodifiedSince != Time{}) {
    http::HeaderSet(h, "x-amz-copy-source-if-unmodified-since", vorerero::httptext::FormatDate(MatchUnmodifiedSince));
  }
  if (Encryption) encrypt::SSECopy(Encryption)->Marshal(h);
}

Error CopySrcOptions::validate() const {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(Bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(Object));
  // The default 0..0 passes. The object's size isn't known here, so ComposeObject checks End
  // against it later.
  if (Start < 0 || Start > End) return errInvalidArgument("start must be non-negative, and start must be at most end.");
  return {};
}

void CopyDestOptions::Marshal(http::Header& h) const {
  if (ReplaceTags) {
    // Sent even when there are no tags, so the copy drops the source's tags.
    http::HeaderSet(h, "X-Amz-Tagging-Directive", "REPLACE");
    if (std::string tags = s3utils::TagEncode(UserTags); !tags.empty()) http::HeaderSet(h, "X-Amz-Tagging", tags);
  }
  if (!LegalHold.empty()) http::HeaderSet(h, "X-Amz-Object-Lock-Legal-Hold", LegalHold);
  // Mode and date go out as a pair or not at all.
  if (!Mode.empty() && RetainUntilDate != Time{}) {
    http::HeaderSet(h, "X-Amz-Object-Lock-Mode", Mode);
    http::HeaderSet(h, "X-Amz-Object-Lock-Retain-Until-Date", formatRFC3339(RetainUntilDate));
  }
  if (Encryption) Encryption->Marshal(h);
  if (ReplaceMetadata) {
    http::HeaderSet(h, "x-amz-metadata-directive", "REPLACE");
    setMetadataHeaders(h, filterCustomMeta(UserMetadata));
  }
}

Error CopyDestOptions::validate() const {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(Bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(Object));
  if (Progress != nullptr && Size < 0) {
    return errInvalidArgument("For progress bar effective size needs to be specified");
  }
  return {};
}

std::map<std::string, std::string> filterCustomMeta(const std::map<std::string, std::string>& userMeta) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : userMeta) {
    std::string k = vorerero::ascii::HasPrefixFold(key, "x-amz-meta-") ? key.substr(11) : key;
    // Map order decides: "X-Amz-Meta-color" sorts before "color", so its value is kept.
    out.try_emplace(std::move(k), value);
  }
  return out;
}

// Rounds up: 549810794 bytes need 1 part, one byte more needs 2, and 0 needs none.
int64_t partsRequired(int64_t size) { return (size + kCopyPartSize - 1) / kCopyPartSize; }

evenSplits calculateEvenSplits(int64_t size, const CopySrcOptions& src) {
  evenSplits out;
  // Also keeps the division below from meeting k = 0.
  if (size == 0) return out;
  const int64_t k = partsRequired(size);
  const int64_t q = size / k;
  const int64_t r = size % k;
  int64_t start = src.Start;
  for (int64_t i = 0; i < k; ++i) {
    // The first r parts take one extra byte each. For 549810795 bytes from 100, k = 2, q =
    // 274905397 and r = 1, giving 100..274905497 and 274905498..549810894 instead of a full part
    // and a 1-byte one.
    const int64_t length = q + (i < r ? 1 : 0);
    out.starts.push_back(start);
    out.ends.push_back(start + length - 1);
    start += length;
  }
  return out;
}

}  // namespace s3client
