/*
 * Turns the raw parts of an admin request, its body and its route variables, into checked values.
 * readJSONBody bounds, reads and parses the body and writes the error reply itself on failure, so
 * a caller that gets nothing back has only to return. jsonFields then reads members out of the
 * returned document; it keeps a reference, so the document must outlive it, and it reports a wrong
 * type as false and leaves the reply to its caller. The base64, UTF-8 and path helpers keep no
 * state between calls.
 */
#include "cmd/bridge/admin/request_body.h"

#include <limits>

#include "cmd/bridge/admin/api_reply.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/logger/logger.h"
#include "pkg/base/encoding.h"

namespace vorerero::bridge::admin {

namespace {

const Error errMalformedBody = errors::New("request body is not a JSON object of the expected form");

// The six-bit value of a character, or -1 for one outside the standard alphabet. '=' also gives -1
// and is told apart by the caller. '-' and '_' of the URL alphabet are not accepted.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The first byte at which text stops being padded standard base64, or
// npos when it is well formed.
size_t firstBase64Fault(std::string_view text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (base64Value(c) >= 0) continue;
    if (c != '=') return i;
    // Padding: only in the last group, at its third or fourth place, and
    // only '=' after it.
    const size_t group = i / 4 * 4;
    // A group carries at least two characters of data, because one holds only six bits. "Y==="
    // therefore fails here at 1, while "YQ=a" passes with i = 2 and the loop below stops at the
    // 'a' and returns 3.
    if (group + 4 != n || i - group < 2) return i;
    for (size_t k = i; k < n; ++k) {
      if (text[k] != '=') return k;
    }
    if (i - group == 2 && text[group + 3] != '=') return i;
    return std::string_view::npos;
  }
  // Each character was in the alphabet but the last group is short, so the fault is where that
  // group begins: a text of 6 characters gives 6 / 4 * 4 = 4.
  if (n % 4 != 0) return n / 4 * 4;
  return std::string_view::npos;
}

}  // namespace

std::optional<nlohmann::json> readJSONBody(const Context& ctx, http::ResponseWriter& w, http::Request& r,
                                           const bodyRules& rules) {
  // emptyIsNull is looked at first and wins when both rules are set. With neither, a length of 0
  // goes on to the parser, which refuses empty text as malformed.
  if (r.ContentLength < 1) {
    if (rules.emptyIsNull) return nlohmann::json();
    if (rules.emptyBodyGuard) {
      writeAPIErrorResponse(w, cmd::ErrIncompleteBody);
      return std::nullopt;
    }
  }
  // readRequestBody refuses an oversized declaration before it allocates
  // and never holds more than the declared length plus one byte.
  auto body = readRequestBody(r, kJSONBodyLimit);
  if (!body) {
    if (rules.logReadFailure) logger::LogIf(ctx, body.error());
    writeAPIErrorResponse(
        w, body.error() == cmd::errContentLengthTooLarge ? cmd::ErrMaxMessageLengthExceeded : cmd::ErrInvalidRequest);
    return std::nullopt;
  }
  // Without exceptions: a parse error's text quotes the bytes read last,
  // which may be a secret.
  nlohmann::json doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse shows only as a discarded value, so it has to be tested
  // before the type.
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    if (rules.logDecodeFailure) logger::LogIf(ctx, errMalformedBody);
    writeAPIErrorResponse(w, cmd::ErrMalformedJSON);
    return std::nullopt;
  }
  return doc;
}

const nlohmann::json* jsonFields::Member(const char* key) const {
  // An empty record arrives as a null document; it has no members, so each field read from it
  // counts as absent.
  if (!doc_.is_object()) return nullptr;
  auto it = doc_.find(key);
  if (it == doc_.end() || it->is_null()) return nullptr;
  // Points into doc_, so it is of use only as long as that document lives unchanged.
  return &*it;
}

bool jsonFields::Text(const char* key, std::string& out) {
  const nlohmann::json* m = Member(key);
  if (!m) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

bool jsonFields::Bool(const char* key, bool& out) {
  const nlohmann::json* m = Member(key);
  if (!m) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

bool jsonFields::Int(const char* key, int64_t& out) {
  const nlohmann::json* m = Member(key);
  if (!m) return true;
  // The parser stores a non-negative integer as unsigned, so 7 is read here and -7 below. This
  // test must come first because is_number_integer is also true for unsigned values:
  // 18446744073709551615 would then be converted to -1 instead of being refused.
  if (m->is_number_unsigned()) {
    const auto v = m->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (!m->is_number_integer()) return false;
  out = m->get<int64_t>();
  return true;
}

bool jsonFields::Texts(const char* key, std::vector<std::string>& out) {
  const nlohmann::json* m = Member(key);
  if (!m) return true;
  if (!m->is_array()) return false;
  // Collected aside and moved over at the end, so an element of the wrong type leaves out as it
  // was. A null element becomes an empty string.
  std::vector<std::string> texts;
  texts.reserve(m->size());
  for (const auto& e : *m) {
    if (e.is_null()) {
      texts.emplace_back();
    } else if (e.is_string()) {
      texts.push_back(e.get<std::string>());
    } else {
      return false;
    }
  }
  out = std::move(texts);
  return true;
}

bool jsonFields::Bytes(const char* key, std::string& out) {
  std::string text;
  if (!Text(key, text)) return false;
  auto bytes = decodeStdBase64(text);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

Result<std::string> decodeStdBase64(std::string_view text) {
  if (size_t at = firstBase64Fault(text); at != std::string_view::npos) {
    return Unexpected(errors::Errorf("illegal base64 data at input byte {}", at));
  }
  // In "YR==" the second character has the value 17, binary 010001, and its low four bits belong
  // to no output byte. Such a text has the right form, so the fault is put at its last byte, here
  // 3.
  auto bytes = encoding::Base64Decode(text);
  // Only non-zero trailing bits get here.
  if (!bytes)
    return Unexpected(errors::Errorf("illegal base64 data at input byte {}", text.empty() ? 0 : text.size() - 1));
  return bytes;
}

bool validUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = encoding::UTF8SequenceLen(text, i);
    // Must be tested before the step below: adding 0 would keep the loop at the same byte for
    // ever.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string jsonQuoted(const std::string& text) {
  // The default error handler of dump throws on malformed UTF-8. With replace, such bytes become
  // U+FFFD, so a log line can be built from any text.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool encodedSlashInPath(const http::Request& r) {
  const std::string& raw = r.URL.RawPath;
  // A '%' without two characters after it ends the search, and any later one is nearer still to
  // the end. "%252F" is not a match, as it decodes to the text "%2F" and not to a slash.
  for (size_t at = raw.find('%'); at != std::string::npos && at + 2 < raw.size(); at = raw.find('%', at + 1)) {
    if (raw[at + 1] == '2' && (raw[at + 2] == 'F' || raw[at + 2] == 'f')) return true;
  }
  return false;
}

std::optional<std::string> pathName(const http::Request& r, const std::string& name) {
  auto it = r.Vars.find(name);
  if (it == r.Vars.end() || it->second.empty() || !validUTF8(it->second) || encodedSlashInPath(r)) return std::nullopt;
  return it->second;
}

}  // namespace vorerero::bridge::admin
