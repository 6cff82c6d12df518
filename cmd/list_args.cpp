/*
 * Reads the query arguments of listing requests into plain structs. Each reader parses its numbers
 * before it copies any text, and on a bad one returns a struct with only errCode set, so a caller
 * has to look at errCode first. The three object listings share maxKeysArg, which refuses negative
 * counts; the upload and part readers call intArg directly and let them through.
 * validateListObjectsArgs is a separate check on values already read.
 */
#include "cmd/list_args.h"

#include <optional>

#include "cmd/object_names.h"
#include "cmd/parse_int.h"

namespace vorerero::cmd {

namespace {

// The integer argument name, def when it is empty or absent.
std::optional<int64_t> intArg(const http::Values& values, std::string_view name, int64_t def) {
  std::string v = http::ValuesGet(values, name);
  // "max-keys=" is treated like a missing argument and gives the default, not an error.
  if (v.empty()) return def;
  return parseInt64(v);
}

std::optional<int64_t> maxKeysArg(const http::Values& values) {
  auto n = intArg(values, "max-keys", maxObjectList);
  // Unparsable and negative counts both become nullopt, so callers report a single code for them;
  // 0 passes, and so does 5000, as nothing caps the count here.
  if (!n || *n < 0) return std::nullopt;
  return n;
}

}  // namespace

ListObjectsV1Args getListObjectsV1Args(const http::Values& values) {
  auto maxKeys = maxKeysArg(values);
  if (!maxKeys) return {.errCode = ErrInvalidMaxKeys};
  return {.prefix = http::ValuesGet(values, "prefix"),
          .marker = http::ValuesGet(values, "marker"),
          .delimiter = http::ValuesGet(values, "delimiter"),
          .maxKeys = *maxKeys,
          .encodingType = http::ValuesGet(values, "encoding-type")};
}

ListObjectsV2Args getListObjectsV2Args(const http::Values& values) {
  // ValuesGet returns an empty string for a missing argument as well, so ValuesHas is needed to
  // refuse only a token that was sent empty. Being first, this test decides the code when max-keys
  // is bad too.
  if (http::ValuesHas(values, "continuation-token") && http::ValuesGet(values, "continuation-token").empty()) {
    return {.errCode = ErrInvalidContinuationToken};
  }
  auto maxKeys = maxKeysArg(values);
  if (!maxKeys) return {.errCode = ErrInvalidMaxKeys};
  return {.prefix = http::ValuesGet(values, "prefix"),
          .token = http::ValuesGet(values, "continuation-token"),
          .startAfter = http::ValuesGet(values, "start-after"),
          .delimiter = http::ValuesGet(values, "delimiter"),
          .fetchOwner = http::ValuesGet(values, "fetch-owner") == "true",
          .maxKeys = *maxKeys,
          .encodingType = http::ValuesGet(values, "encoding-type")};
}

ListObjectVersionsArgs GetListObjectVersionsArgs(const http::Values& values) {
  auto maxKeys = maxKeysArg(values);
  if (!maxKeys) return {.errCode = ErrInvalidMaxKeys};
  return {.prefix = http::ValuesGet(values, "prefix"),
          .marker = http::ValuesGet(values, "key-marker"),
          .versionIDMarker = http::ValuesGet(values, "version-id-marker"),
          .delimiter = http::ValuesGet(values, "delimiter"),
          .maxKeys = *maxKeys,
          .encodingType = http::ValuesGet(values, "encoding-type")};
}

BucketMultipartResources getBucketMultipartResources(const http::Values& values) {
  auto maxUploads = intArg(values, "max-uploads", maxUploadsList);
  if (!maxUploads) return {.errCode = ErrInvalidMaxUploads};
  return {.prefix = http::ValuesGet(values, "prefix"),
          .keyMarker = http::ValuesGet(values, "key-marker"),
          .uploadIDMarker = http::ValuesGet(values, "upload-id-marker"),
          .delimiter = http::ValuesGet(values, "delimiter"),
          .maxUploads = *maxUploads,
          .encodingType = http::ValuesGet(values, "encoding-type")};
}

ObjectResources getObjectResources(const http::Values& values) {
  auto maxParts = intArg(values, "max-parts", maxPartsList);
  if (!maxParts) return {.errCode = ErrInvalidMaxParts};
  // max-parts was tested first, so its code wins when both numbers are bad. An absent marker
  // becomes 0.
  auto marker = intArg(values, "part-number-marker", 0);
  if (!marker) return {.errCode = ErrInvalidPartNumberMarker};
  return {.uploadID = http::ValuesGet(values, "uploadId"),
          .partNumberMarker = *marker,
          .maxParts = *maxParts,
          .encodingType = http::ValuesGet(values, "encoding-type")};
}

APIErrorCode validateListObjectsArgs(const std::string& /*prefix*/, const std::string& /*marker*/,
                                     const std::string& delimiter, const std::string& encodingType, int64_t maxKeys) {
  // The first failing test sets the code: delimiter "|" with max-keys -1 gives ErrInvalidMaxKeys,
  // not ErrNotImplemented.
  if (maxKeys < 0) return ErrInvalidMaxKeys;
  if (!encodingType.empty() && toLowerUnicode(encodingType) != "url") return ErrInvalidEncodingMethod;
  if (!delimiter.empty() && delimiter != "/") return ErrNotImplemented;
  return ErrNone;
}

}  // namespace vorerero::cmd
