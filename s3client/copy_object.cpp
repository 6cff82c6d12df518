// Server-side copies: one whole object (CopyObject) and a multipart object
// built from part copies of 1 to 10000 sources (ComposeObject). No object
// data passes through the client.
#include <fmt/format.h>

#include "s3client/abort_unless_done.h"
#include "s3client/client.h"
#include "s3client/copy_options.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/encrypt/ssec.h"
#include "s3client/utils.h"

namespace s3client {

namespace {

using vorerero::Unexpected;
namespace io = vorerero::io;

// Shared by both copy calls: CopyObject uses the LastModified, uploadPartCopy the ETag.
struct copyObjectResult {
  std::string ETag;
  Time LastModified{};
};

// The ETag and LastModified children of the reply's root, whatever it is
// named; a 200 reply carrying an error document is that error.
Result<copyObjectResult> decodeCopyResult(http::Response& resp) {
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(xmlDecoder(*resp.Body, doc));
  // A 200 status alone proves nothing for a copy, since S3 may send it before the copying has
  // finished and report a later failure in the body.
  if (auto e = errorDocument(doc)) return Unexpected(*e);
  const pugi::xml_node root = doc.document_element();
  VORERERO_TRY(Time modified, childTime(root, "LastModified"));
  return copyObjectResult{.ETag = childText(root, "ETag"), .LastModified = modified};
}

// Reads and drops n bytes of the caller's progress reader; its errors do
// not matter to the copy.
void advance(io::Reader* progress, int64_t n) {
  // n is 0 when CopyObject's caller left dst.Size at its default.
  if (progress == nullptr || n <= 0) return;
  io::DiscardWriter sink;
  (void)io::CopyN(sink, *progress, n);
}

}  // namespace

Result<UploadInfo> Client::CopyObject(const Context& ctx, const CopyDestOptions& dst, const CopySrcOptions& src) {
  VORERERO_RETURN_IF_ERROR(src.validate());
  VORERERO_RETURN_IF_ERROR(dst.validate());
  requestMetadata m;
  m.BucketName = dst.Bucket;
  m.ObjectName = dst.Object;
  dst.Marshal(m.CustomHeader);
  // The source writes no range header, so the whole object is copied whatever Start and End hold.
  src.Marshal(m.CustomHeader);
  // The request has no body, so the signed payload hash is that of zero bytes.
  m.ContentSHA256Hex = emptySHA256Hex();
  VORERERO_TRY(http::Response resp, executeMethod(ctx, "PUT", m));
  replyGuard guard(&resp);
  if (resp.StatusCode != 200) return Unexpected(httpRespToErrorResponse(&resp, dst.Bucket, dst.Object));
  VORERERO_TRY(copyObjectResult result, decodeCopyResult(resp));
  // Progress moves in one step, after success, and by the caller's figure: nothing here has
  // measured the source.
  advance(dst.Progress, dst.Size);
  UploadInfo info{.Bucket = dst.Bucket,
                  .Key = dst.Object,
                  .ETag = trimEtag(http::HeaderGet(resp.Headers, "ETag")),
                  .LastModified = result.LastModified,
                  .VersionID = http::HeaderGet(resp.Headers, "X-Amz-Version-Id")};
  std::tie(info.Expiration, info.ExpirationRuleID) =
      amzExpirationToExpiryDateRuleID(http::HeaderGet(resp.Headers, "X-Amz-Expiration"));
  return info;
}

// Sends one part as a PUT without a body: the source, its range, conditions and keys must already
// be in headers. The part number is echoed into the result beside the ETag from the reply body,
// the pair that completeMultipartUpload needs.
Result<CompletePart> Client::uploadPartCopy(const Context& ctx, const std::string& bucket, const std::string& object,
                                            const std::string& uploadID, int64_t partNumber,
                                            const http::Header& headers) {
  requestMetadata m;
  m.BucketName = bucket;
  m.ObjectName = object;
  m.QueryValues["partNumber"] = {std::to_string(partNumber)};
  m.QueryValues["uploadId"] = {uploadID};
  m.CustomHeader = headers;
  m.ContentSHA256Hex = emptySHA256Hex();
  VORERERO_TRY(http::Response resp, executeMethod(ctx, "PUT", m));
  replyGuard guard(&resp);
  if (resp.StatusCode != 200) return Unexpected(httpRespToErrorResponse(&resp, bucket, object));
  VORERERO_TRY(copyObjectResult result, decodeCopyResult(resp));
  return CompletePart{.PartNumber = partNumber, .ETag = result.ETag};
}

// Works in two passes. The first queries every source and checks all limits, so a bad request
// fails before an upload exists; the second starts the upload and copies the parts one after
// another, using the sizes and ETags kept from the first.
Result<UploadInfo> Client::ComposeObject(const Context& ctx, const CopyDestOptions& dst,
                                         const std::vector<CopySrcOptions>& srcs) {
  if (srcs.empty() || static_cast<int64_t>(srcs.size()) > kMaxSourcesCount) {
    return Unexpected(errInvalidArgument("There must be as least one and up to 10000 source objects."));
  }
  for (const auto& src : srcs) VORERERO_RETURN_IF_ERROR(src.validate());
  VORERERO_RETURN_IF_ERROR(dst.validate());

  std::vector<int64_t> srcSizes(srcs.size());
  std::vector<std::string> srcETags(srcs.size());
  int64_t totalSize = 0;
  int64_t totalParts = 0;
  ObjectInfo first;
  for (size_t i = 0; i < srcs.size(); ++i) {
    const CopySrcOptions& src = srcs[i];
    GetObjectOptions opts;
    // The stat reads the source directly, so it takes the ordinary form of the key, not the copy
    // form that Marshal writes.
    opts.ServerSideEncryption = encrypt::SSE(src.Encryption);
    opts.VersionID = src.VersionID;
    VORERERO_TRY(ObjectInfo info, statObject(ctx, src.Bucket, src.Object, opts));
    // Without a length neither the limits nor the split can be worked out.
    if (info.Size < 0) {
      return Unexpected(errInvalidArgument(fmt::format("CopySrcOptions {} has no known size", i)));
    }
    int64_t size = info.Size;
    if (src.MatchRange) {
      // End is inclusive: for a source of 10 bytes, 9 is the last End accepted.
      if (src.End >= size || src.Start < 0) {
        return Unexpected(errInvalidArgument(fmt::format(
            "CopySrcOptions {} has invalid segment-to-copy [{}, {}] (size is {})", i, src.Start, src.End, size)));
      }
      // Start 100 and End 299 give 200 bytes.
      size = src.End - src.Start + 1;
    }
    // S3 accepts a short part only at the end of an upload, so only the last source may be small.
    if (size < kMinPartSize && i + 1 < srcs.size()) {
      return Unexpected(
          errInvalidArgument(fmt::format("CopySrcOptions {} is too small ({}) and it is not the last part", i, size)));
    }
    totalSize += size;
    if (totalSize > kMaxMultipartPutObjectSize) {
      return Unexpected(errInvalidArgument(fmt::format("Cannot compose an object of size {} (> 5TiB)", totalSize)));
    }
    srcSizes[i] = size;
    srcETags[i] = info.ETag;
    // Counted per source because a part copy can't span two of them: two sources of 549810795
    // bytes need 2 parts each, 4 in all, though their sum would fit in 3.
    totalParts += partsRequired(size);
    if (totalParts > kMaxPartsCount) {
      return Unexpected(
          errInvalidArgument(fmt::format("Your proposed compose object requires more than {} parts", kMaxPartsCount)));
    }
    // Moved only after the size and ETag were read; metadata and tags may be taken from it below.
    if (i == 0) first = std::move(info);
  }

  // Sources before the last must reach kMinPartSize, so a total of 0 means one empty source. It
  // would split into no parts, leaving nothing to complete, hence the plain copy.
  if (totalSize == 0) return CopyObject(ctx, dst, srcs[0]);

  PutObjectOptions uploadOpts;
  uploadOpts.ServerSideEncryption = dst.Encryption;
  // A multipart upload doesn't inherit anything from its sources, so the first source's metadata
  // and tags are passed on explicitly unless replaced.
  uploadOpts.UserMetadata = dst.ReplaceMetadata ? dst.UserMetadata : first.UserMetadata;
  uploadOpts.UserTags = dst.ReplaceTags ? dst.UserTags : first.UserTags;
  uploadOpts.Mode = dst.Mode;
  uploadOpts.RetainUntilDate = dst.RetainUntilDate;
  uploadOpts.LegalHold = dst.LegalHold;
  VORERERO_TRY(const std::string uploadID, newUploadID(ctx, dst.Bucket, dst.Object, uploadOpts));
  // A failed part copy or completion leaves no upload holding parts.
  abortUnlessDone abort(*this, ctx, dst.Bucket, dst.Object, uploadID);

  // A customer key must accompany every part request; other encryption types are settled when the
  // upload is created.
  const bool destCustomerKey = dst.Encryption && dst.Encryption->Type() == "SSE-C";
  s3client::CompleteMultipartUpload complete;
  int64_t partNumber = 1;
  for (size_t i = 0; i < srcs.size(); ++i) {
    http::Header h;
    srcs[i].Marshal(h);
    // Ties each part copy to the source that was measured: a source
    // replaced since then fails the copy (412) instead of mixing objects.
    if (srcs[i].MatchETag.empty() && srcs[i].NoMatchETag.empty() && !srcETags[i].empty()) {
      // A caller's own ETag condition is kept as given, and a stat without an ETag adds none.
      http::HeaderSet(h, "x-amz-copy-source-if-match", srcETags[i]);
    }
    if (destCustomerKey) dst.Encryption->Marshal(h);
    // An empty last source yields no ranges and so adds no part.
    const evenSplits splits = calculateEvenSplits(srcSizes[i], srcs[i]);
    for (size_t j = 0; j < splits.starts.size(); ++j) {
      // Replaces the previous part's range, which lets one header set serve the whole source.
      http::HeaderSet(h, "x-amz-copy-source-range", fmt::format("bytes={}-{}", splits.starts[j], splits.ends[j]));
      VORERERO_TRY(CompletePart part, uploadPartCopy(ctx, dst.Bucket, dst.Object, uploadID, partNumber, h));
      advance(dst.Progress, splits.ends[j] - splits.starts[j] + 1);
      complete.Parts.push_back(std::move(part));
      // Numbering runs on across sources, since the server joins parts by number; this also keeps
      // complete.Parts in the ascending order that completion requires.
      ++partNumber;
    }
  }
  VORERERO_TRY(UploadInfo info, completeMultipartUpload(ctx, dst.Bucket, dst.Object, uploadID, complete));
  // Must follow a successful completion: any earlier and a failed one would leave its parts
  // stored.
  abort.Done();
  info.Size = totalSize;
  return info;
}

}  // namespace s3client
