/*
 * Decides, from sizes and options alone, how an upload is cut into parts and which way it is sent.
 * chooseUploadPath picks the route and optimalPartInfo the part layout; neither calls the other or
 * keeps state. The route choice takes a configured part size as it comes, and only optimalPartInfo
 * refuses one outside the limits.
 */
#include "s3client/upload_sizing.h"

#include <cmath>

#include "s3client/error_response.h"
#include "s3client/multipart_records.h"

namespace s3client {

using vorerero::Unexpected;

vorerero::Result<partInfo> optimalPartInfo(int64_t objectSize, uint64_t configuredPartSize) {
  const bool unknown = objectSize < 0;
  if (unknown) objectSize = kMaxMultipartPutObjectSize;
  if (objectSize > kMaxMultipartPutObjectSize) {
    return Unexpected(errEntityTooLarge(objectSize, kMaxMultipartPutObjectSize, "", ""));
  }
  double partSize = 0;
  if (configuredPartSize > 0) {
    // Larger than 5 TiB is refused below; the cast keeps the comparisons signed.
    const int64_t configured =
        configuredPartSize > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(configuredPartSize);
    // Has to come before the product below: objectSize is at most 5 TiB here, so a configured size
    // that passes can be multiplied by 10000 without overflowing int64_t.
    if (configured > objectSize) return Unexpected(errEntityTooLarge(configured, objectSize, "", ""));
    if (!unknown && objectSize > configured * kMaxPartsCount) {
      return Unexpected(errInvalidArgument("Part size * max_parts(10000) is lesser than input objectSize."));
    }
    if (configured < kMinPartSize) {
      return Unexpected(errInvalidArgument("Input part size is smaller than allowed minimum of 5MiB."));
    }
    if (configured > kMaxPartSize) {
      return Unexpected(errInvalidArgument("Input part size is bigger than allowed maximum of 5GiB."));
    }
    partSize = static_cast<double>(configured);
    if (unknown) objectSize = configured * kMaxPartsCount;
  } else {
    // Rounded up: a truncated quotient gives 10001 parts just past a multiple
    // of 10000 x 128 MiB, which the completion would refuse.
    const double quotient = static_cast<double>((objectSize + kMaxPartsCount - 1) / kMaxPartsCount);
    partSize = std::ceil(quotient / static_cast<double>(kAbsMinPartSize)) * static_cast<double>(kAbsMinPartSize);
  }
  // An empty object has a quotient of 0 and so a part size of 0, which would make the division
  // below 0/0.
  if (partSize <= 0) partSize = static_cast<double>(kAbsMinPartSize);
  partInfo p;
  p.totalPartsCount = static_cast<int64_t>(std::ceil(static_cast<double>(objectSize) / partSize));
  p.partSize = static_cast<int64_t>(partSize);
  if (p.totalPartsCount == 0) {
    // An empty object is one empty part.
    p.totalPartsCount = 1;
    p.lastPartSize = 0;
    return p;
  }
  // 1,000,000,000 bytes in 128 MiB parts give 7.45, so 8 parts, and the last one holds
  // 1,000,000,000 - 7 x 134,217,728 = 60,475,904 bytes.
  p.lastPartSize = objectSize - (p.totalPartsCount - 1) * p.partSize;
  return p;
}

uploadPath chooseUploadPath(bool googleEndpoint, bool signatureV2, int64_t size, const PutObjectOptions& opts) {
  if (size > kMaxMultipartPutObjectSize) return uploadPath::kTooLarge;
  if (googleEndpoint) return uploadPath::kSinglePut;
  const int64_t partSize = opts.PartSize == 0                                 ? kAbsMinPartSize
                           : opts.PartSize > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                              : static_cast<int64_t>(opts.PartSize);
  const bool small = size >= 0 && size < partSize;
  // Tested before the unknown size, so V2 never reaches the streaming paths: an unknown size is
  // buffered unless multipart is disabled.
  if (signatureV2) return small || opts.DisableMultipart ? uploadPath::kSinglePut : uploadPath::kBufferedV2;
  // DisableMultipart has no say here: with V4 an unknown size is streamed even when it is set.
  if (size < 0) return uploadPath::kStreamNoLength;
  if (small || opts.DisableMultipart) return uploadPath::kSinglePut;
  return uploadPath::kStream;
}

}  // namespace s3client
