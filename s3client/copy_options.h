// The source and destination of a server-side copy or compose
// (Client::CopyObject, Client::ComposeObject), each writing its own request
// headers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "s3client/object_info.h"
#include "s3client/pkg/encrypt/server_side.h"
#include "s3client/pkg/http/header.h"
#include "s3client/put_options.h"
#include "s3client/upload_sizing.h"

namespace s3client {

struct CopySrcOptions {
  std::string Bucket;
  std::string Object;
  std::string VersionID;  // empty: the current version
  // Copy conditions; empty texts and zero times set none.
  std::string MatchETag;
  std::string NoMatchETag;
  Time MatchModifiedSince{};
  Time MatchUnmodifiedSince{};
  // ComposeObject copies only the bytes Start..End (inclusive). Start is
  // also where the even split begins.
  bool MatchRange = false;
  int64_t Start = 0;
  int64_t End = 0;
  std::shared_ptr<const encrypt::ServerSide> Encryption;

  // "x-amz-copy-source" and its conditions (dates in UTC), and the copy form
  // of a customer key. The range is ComposeObject's.
  void Marshal(http::Header& h) const;
  // The names, then 0 <= Start <= End.
  vorerero::Error validate() const;
};

struct CopyDestOptions {
  std::string Bucket;
  std::string Object;
  std::shared_ptr<const encrypt::ServerSide> Encryption;
  std::map<std::string, std::string> UserMetadata;  // only with ReplaceMetadata
  bool ReplaceMetadata = false;
  std::map<std::string, std::string> UserTags;  // only with ReplaceTags
  bool ReplaceTags = false;
  LegalHoldStatus LegalHold;
  RetentionMode Mode;
  Time RetainUntilDate{};  // with Mode only
  // Bytes by which CopyObject advances Progress.
  int64_t Size = 0;
  // Read and thrown away by as many bytes as were copied. Not owned.
  vorerero::io::Reader* Progress = nullptr;

  void Marshal(http::Header& h) const;
  // The names, then a Size for a progress reader.
  vorerero::Error validate() const;
};

// The metadata with a leading "x-amz-meta-" (any case) removed; of keys that
// reduce to one, the first met survives.
std::map<std::string, std::string> filterCustomMeta(const std::map<std::string, std::string>& userMeta);

// The even split of size bytes from src.Start: first and last bytes of each
// part copy, the larger parts first.
struct evenSplits {
  std::vector<int64_t> starts;
  std::vector<int64_t> ends;
};
evenSplits calculateEvenSplits(int64_t size, const CopySrcOptions& src);
// Parts of at most the split unit (5 TiB / 9999) that size needs.
int64_t partsRequired(int64_t size);

// Limits of ComposeObject beside those of uploads (upload_sizing.h): every
// source but the last gives at least kMinPartSize bytes.
inline constexpr int64_t kMaxSourcesCount = 10000;
inline constexpr int64_t kCopyPartSize = kMaxMultipartPutObjectSize / (kMaxPartsCount - 1);  // 549810794

}  // namespace s3client
