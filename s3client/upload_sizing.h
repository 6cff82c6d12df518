// The limits of uploads, the part-sizing rule of multipart uploads and the
// choice between one PUT and the multipart paths (package-internal).
#pragma once

#include <cstdint>

#include "pkg/base/error.h"
#include "s3client/put_options.h"

namespace s3client {

inline constexpr int64_t kMaxMultipartPutObjectSize = int64_t{5} << 40;  // 5 TiB
inline constexpr int64_t kMaxPartsCount = 10000;
inline constexpr int64_t kMinPartSize = int64_t{5} << 20;
// Default part size, the step of automatic part sizes and the size below
// which one PUT is used.
inline constexpr int64_t kAbsMinPartSize = int64_t{128} << 20;
// S3's limit of one PUT request; also the largest part (kMaxPartSize).
inline constexpr int64_t kMaxSinglePutObjectSize = int64_t{5} << 30;
inline constexpr uint64_t kDefaultUploadThreads = 4;

struct partInfo {
  int64_t totalPartsCount = 0;
  int64_t partSize = 0;
  int64_t lastPartSize = 0;
};

// Parts 1..total-1 have partSize, the last one lastPartSize. objectSize -1
// is unknown (sized as 5 TiB, or 10000 configured parts); configuredPartSize
// 0 picks the smallest multiple of 128 MiB that fits in 10000 parts.
vorerero::Result<partInfo> optimalPartInfo(int64_t objectSize, uint64_t configuredPartSize);

enum class uploadPath {
  kTooLarge,        // over 5 TiB: refused before anything is sent
  kSinglePut,       // putObject
  kBufferedV2,      // putObjectMultipart (signature V2)
  kStreamNoLength,  // putObjectMultipartStreamNoLength
  kStream,          // putObjectMultipartStream
};

// The path of an upload of size bytes (negative: unknown).
uploadPath chooseUploadPath(bool googleEndpoint, bool signatureV2, int64_t size, const PutObjectOptions& opts);

inline uint64_t uploadThreads(const PutObjectOptions& opts) {
  return opts.NumThreads == 0 ? kDefaultUploadThreads : opts.NumThreads;
}

}  // namespace s3client
