// The query arguments of the listing requests, with their defaults. Each
// reader returns its values and an S3 error code (0 when the arguments are
// usable; on a code the values are empty).
#pragma once

#include <cstdint>
#include <string>

#include "cmd/errors/api_errors.h"
#include "pkg/http/query.h"

namespace vorerero::cmd {

// Listed by default when a request names no count.
inline constexpr int64_t maxObjectList = 1000;
inline constexpr int64_t maxUploadsList = 1000;
inline constexpr int64_t maxPartsList = 1000;

struct ListObjectsV1Args {
  std::string prefix, marker, delimiter;
  int64_t maxKeys = 0;
  std::string encodingType;
  APIErrorCode errCode = ErrNone;
};
// "prefix", "marker", "delimiter", "max-keys" (not negative), "encoding-type".
ListObjectsV1Args getListObjectsV1Args(const http::Values& values);

struct ListObjectsV2Args {
  std::string prefix, token, startAfter, delimiter;
  bool fetchOwner = false;
  int64_t maxKeys = 0;
  std::string encodingType;
  APIErrorCode errCode = ErrNone;
};
// As version 1 with "continuation-token" (taken as sent; present but empty
// is refused), "start-after" and "fetch-owner" (exactly "true").
ListObjectsV2Args getListObjectsV2Args(const http::Values& values);

struct ListObjectVersionsArgs {
  std::string prefix, marker, versionIDMarker, delimiter;
  int64_t maxKeys = 0;
  std::string encodingType;
  APIErrorCode errCode = ErrNone;
};
ListObjectVersionsArgs GetListObjectVersionsArgs(const http::Values& values);

struct BucketMultipartResources {
  std::string prefix, keyMarker, uploadIDMarker, delimiter;
  int64_t maxUploads = 0;  // negative values pass here
  std::string encodingType;
  APIErrorCode errCode = ErrNone;
};
BucketMultipartResources getBucketMultipartResources(const http::Values& values);

struct ObjectResources {
  std::string uploadID;
  int64_t partNumberMarker = 0;  // negative values pass here
  int64_t maxParts = 0;          // negative values pass here
  std::string encodingType;
  APIErrorCode errCode = ErrNone;
};
ObjectResources getObjectResources(const http::Values& values);

// max-keys not negative, encoding type "" or "url" in any case, delimiter ""
// or "/", in this order.
APIErrorCode validateListObjectsArgs(const std::string& prefix, const std::string& marker, const std::string& delimiter,
                                     const std::string& encodingType, int64_t maxKeys);

}  // namespace vorerero::cmd
