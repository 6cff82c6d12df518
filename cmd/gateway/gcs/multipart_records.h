// The names and the record of the Cloud Storage gateway's multipart
// uploads, all under "vorerero.sys.tmp/multipart/v1/<upload id>/".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::cmd::gcs {

struct gcsMultipartMetaV1 {
  std::string Version;  // "1"
  std::string Bucket;
  std::string Object;
};

// {"version":"1","bucket":...,"object":...} and a newline, with <, >, &,
// U+2028 and U+2029 written as \u escapes.
std::string encodeMultipartRecord(const gcsMultipartMetaV1& m);
Result<gcsMultipartMetaV1> decodeMultipartRecord(std::string_view text);

// True for the ids the gateway hands out (a UUID's 36 characters); other
// ids would name objects outside their upload's directory.
bool validUploadID(std::string_view uploadID);

// "<dir>/<id>/" and "<dir>/<id>/gcs.json".
std::string uploadDir(std::string_view uploadID);
std::string uploadRecordName(std::string_view uploadID);
// "<dir>/<id>/<number, 5 digits at least>.<etag>".
std::string partObjectName(std::string_view uploadID, int64_t partNumber, std::string_view etag);
// "vorerero.sys.tmp//tmp/<id>/<completion>/composed-object-<index, 5 digits
// at least>": each completion composes under its own name, so completions
// of one upload that overlap never read each other's rounds.
std::string composedObjectName(std::string_view uploadID, std::string_view completion, int64_t index);

struct partName {
  int64_t Number = 0;
  std::string ETag;
};
// The number and ETag of a part object's name; the errors "Invalid
// multipart upload format", "Invalid multipart part format" and "Invalid
// part number".
Result<partName> parsePartObjectName(std::string_view name);

}  // namespace vorerero::cmd::gcs
