/*
 * Builds and parses what a multipart upload keeps in the bucket: its JSON record and the names of
 * its record, parts and composed objects. The name builders only format text, so an upload id from
 * outside has to pass validUploadID first. parsePartObjectName undoes partObjectName, getting the
 * part number and ETag back from the name alone.
 */
#include "cmd/gateway/gcs/multipart_records.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "cmd/gateway/gcs/gcs_gateway.h"
#include "pkg/base/json_html.h"

namespace vorerero::cmd::gcs {

namespace {

// dump() adds the quotes and the JSON escapes, and the HTML escapes go on top. The text must be
// valid UTF-8, or dump() throws.
std::string jsonText(const std::string& s) { return encoding::JSONHTMLEscape(nlohmann::json(s).dump()); }

}  // namespace

std::string encodeMultipartRecord(const gcsMultipartMetaV1& m) {
  // Put together by hand to keep version, bucket, object in this order: a default nlohmann object
  // would sort its keys and write the bucket first.
  return "{\"version\":" + jsonText(m.Version) + ",\"bucket\":" + jsonText(m.Bucket) +
         ",\"object\":" + jsonText(m.Object) + "}\n";
}

Result<gcsMultipartMetaV1> decodeMultipartRecord(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    // An absent field reads as an empty string, not as an error. A field of another type, or text
    // that is no object, throws and ends in the catch below.
    return gcsMultipartMetaV1{.Version = j.value("version", std::string()),
                              .Bucket = j.value("bucket", std::string()),
                              .Object = j.value("object", std::string())};
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(errors::Errorf("multipart record is not valid JSON: {}", e.what()));
  }
}

bool validUploadID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison does both jobs: it demands a dash at the four positions and refuses one
    // elsewhere, which leaves 32 hex digits of either case.
    if (dash != (id[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

std::string uploadDir(std::string_view uploadID) { return fmt::format("{}/{}/", kMultipartDir, uploadID); }
std::string uploadRecordName(std::string_view uploadID) {
  return fmt::format("{}/{}/{}", kMultipartDir, uploadID, "gcs.json");
}
std::string partObjectName(std::string_view uploadID, int64_t partNumber, std::string_view etag) {
  // Zero padding makes names sort in part order up to 99999; 123456 is written in full.
  return fmt::format("{}/{}/{:05d}.{}", kMultipartDir, uploadID, partNumber, etag);
}
std::string composedObjectName(std::string_view uploadID, std::string_view completion, int64_t index) {
  return fmt::format("{}/tmp/{}/{}/composed-object-{:05d}", kHiddenPrefix, uploadID, completion, index);
}

Result<partName> parsePartObjectName(std::string_view name) {
  // Five pieces: "vorerero.sys.tmp", "multipart", "v1", id, the rest.
  std::string_view rest = name;
  // Drops four pieces by counting slashes, without comparing their text.
  for (int i = 0; i < 4; ++i) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return Unexpected(errors::New("Invalid multipart upload format"));
    rest.remove_prefix(slash + 1);
  }
  // The first dot splits, so an ETag may hold dots: "00012.abc.d" gives 12 and "abc.d". The
  // record's "gcs.json" passes here and fails as a number.
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return Unexpected(errors::New("Invalid multipart part format"));
  int64_t n = 0;
  const std::string_view digits = rest.substr(0, dot);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character that is no digit, so "12x" is caught only by the test
  // of end.
  if (ec != std::errc() || end != digits.data() + digits.size()) return Unexpected(errors::New("Invalid part number"));
  return partName{.Number = n, .ETag = std::string(rest.substr(dot + 1))};
}

}  // namespace vorerero::cmd::gcs
