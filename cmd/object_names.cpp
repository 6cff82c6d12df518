/*
 * Decides which bucket and object names are acceptable and compares names without regard to case.
 * The validity checks work on raw bytes and stop at the first broken rule, with object names built
 * on the prefix rules. The case-insensitive tests lower both strings first, decoding them rune by
 * rune. Apart from a locale handle created on first use, nothing is shared between calls.
 */
#include "cmd/object_names.h"

#include <locale.h>

#include <clocale>
#include <cwctype>

#include "cmd/request_checks.h"
#include "pkg/base/utf8.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorerero::cmd {

namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validLabel(std::string_view l) {
  if (l.empty() || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The C.UTF-8 locale carries the full Unicode case tables; without it only
// ASCII is folded.
locale_t unicodeLocale() {
  // Initialised once, even with concurrent first callers, and kept for the life of the process. A
  // separate handle leaves the program's global locale alone.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

bool IsValidBucketName(std::string_view bucket) {
  // These names must be matched before the general rules: their leading dot would produce an empty
  // label and be refused.
  if (bucket == dezodMetaBucket || bucket == dezodMetaMultipartBucket || bucket == dezodMetaTmpBucket) return true;
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  int labels = 0;
  bool allDigits = true;
  size_t start = 0;
  // The loop runs one past the last byte so that the end of the name closes the final label just
  // as a dot does.
  for (size_t i = 0; i <= bucket.size(); ++i) {
    if (i != bucket.size() && bucket[i] != '.') continue;
    std::string_view label = bucket.substr(start, i - start);
    if (!validLabel(label)) return false;
    allDigits = allDigits && isDigits(label);
    ++labels;
    start = i + 1;
  }
  return !(labels == 4 && allDigits);
}

bool IsValidObjectName(std::string_view object) {
  if (object.empty() || object.front() == '/' || object.back() == '/') return false;
  return IsValidObjectPrefix(object);
}

bool IsValidObjectPrefix(std::string_view prefix) {
  if (hasBadPathComponent(prefix)) return false;
  if (prefix.size() > maxObjectNameLength) return false;
  if (!utf8::Valid(prefix)) return false;
  return prefix.find('\\') == std::string_view::npos;
}

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = unicodeLocale();
  while (!s.empty()) {
    size_t w;
    char32_t r = utf8::DecodeRune(s, w);
    s.remove_prefix(w);
    if (r < 0x80) {
      out.push_back(static_cast<char>((r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r));
      continue;
    }
    // If the locale could not be created, a non-ASCII rune is written back unchanged.
    if (loc != static_cast<locale_t>(nullptr)) r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
    utf8::AppendRune(out, r);
  }
  return out;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return toLowerUnicode(s).starts_with(toLowerUnicode(prefix));
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return toLowerUnicode(s).ends_with(toLowerUnicode(suffix));
}

bool isReservedOrInvalidBucket(std::string_view bucketEntry, bool strict) {
  // Only the local view is shortened, and by one slash at most, so "photos/" is judged as
  // "photos".
  if (bucketEntry.ends_with('/')) bucketEntry.remove_suffix(1);
  if (s3client::s3utils::checkBucketNameCommon(bucketEntry, strict)) return true;
  return bucketEntry == dezodMetaBucket || isDezodReservedBucket(bucketEntry);
}

bool isDezodReservedBucket(std::string_view bucket) { return bucket == dezodReservedBucket; }

}  // namespace vorerero::cmd
