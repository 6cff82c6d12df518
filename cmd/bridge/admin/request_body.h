// Reading the JSON bodies of the admin endpoints and the path and query
// texts they name records by: bounded, typed and never throwing.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/errors/api_errors.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/http/request.h"

namespace vorerero::bridge::admin {

// The most a JSON body of these endpoints may declare; a key file fits.
inline constexpr int64_t kJSONBodyLimit = int64_t{1} << 20;

// How one reader treats its body.
struct bodyRules {
  // A declared length below 1 is answered with code 5 (IncompleteBody).
  bool emptyBodyGuard = false;
  // A declared length below 1 gives the empty record without reading.
  bool emptyIsNull = false;
  bool logReadFailure = true;
  bool logDecodeFailure = true;
};

// The body as a JSON document (null for an empty record), or nothing after
// the error reply was written: a declaration over kJSONBodyLimit is code 31
// before any byte is read; a short or failed read code 130; text that is
// not JSON, or a document that is neither an object nor null, code 133.
// Decoding failures are logged without the body's text.
std::optional<nlohmann::json> readJSONBody(const Context& ctx, http::ResponseWriter& w, http::Request& r,
                                           const bodyRules& rules);

// Typed members of a decoded object, as a JSON decoder fills a record: an
// absent or null member leaves the field as it is; a member of another
// type is a decoding failure (false).
class jsonFields {
 public:
  explicit jsonFields(const nlohmann::json& doc) : doc_(doc) {}
  bool Text(const char* key, std::string& out);
  bool Bool(const char* key, bool& out);
  bool Int(const char* key, int64_t& out);
  bool Texts(const char* key, std::vector<std::string>& out);
  // Base64 text (standard alphabet, padded) decoded into out.
  bool Bytes(const char* key, std::string& out);
  // The member itself, absent or null as nullptr.
  const nlohmann::json* Member(const char* key) const;

 private:
  const nlohmann::json& doc_;
};

// Standard padded base64; the error names the first byte at fault, never
// the input ("illegal base64 data at input byte N").
Result<std::string> decodeStdBase64(std::string_view text);

// True when text is well-formed UTF-8. Path and query texts are bytes as
// the client sent them; a name that is not UTF-8 is refused before it
// reaches the store or a JSON encoder.
bool validUTF8(std::string_view text);

// text as a double-quoted JSON string, for log messages.
std::string jsonQuoted(const std::string& text);

// True when the path as sent holds an encoded slash ("%2F"). Route
// variables are cut from the decoded path, so a name holding "/" arrives
// cut short and would name another record ("east%2Fold" reads "east").
bool encodedSlashInPath(const http::Request& r);

// The route variable name, nullopt when it is empty or not UTF-8, or the
// path holds an encoded slash.
std::optional<std::string> pathName(const http::Request& r, const std::string& name);

}  // namespace vorerero::bridge::admin
