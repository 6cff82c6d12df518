/*
 * Judges IAM arguments by running one shared routine, check, over a small Rule record. The
 * functions that take one text and a required flag differ only in the limits, codes and content
 * predicate they put in that record. Predicates for names and paths look at bytes, while those for
 * free text and tag keys decode code points. The two list functions settle emptiness and count
 * first, then send each entry through the single-tag checks. The only state kept between calls is
 * a locale object made on first use.
 */
#include "pkg/iamsys/validate.h"

#include <locale.h>
#include <wctype.h>

#include "pkg/base/utf8.h"
#include "pkg/iamsys/models/ids.h"

namespace vorerero::iamsys {

namespace {

// The parameter is unsigned char because std::isalnum is undefined for negative values other than
// EOF, which a plain char above 0x7F could become.
bool isWord(unsigned char c) { return std::isalnum(c) || c == '_'; }
bool isNameChar(unsigned char c) {
  return isWord(c) || std::string_view("+=,.@-").find(static_cast<char>(c)) != std::string_view::npos;
}
bool isPolicyPathChar(unsigned char c) {
  return std::isalnum(c) || std::string_view(".,+@=_-").find(static_cast<char>(c)) != std::string_view::npos;
}

// Answers true for an empty text, so callers that need at least one character must test for that
// themselves, as namePattern does.
bool allOf(std::string_view v, bool (*pred)(unsigned char)) {
  for (char c : v) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "\A[\w+=,.@-]+\z"
bool namePattern(std::string_view v) { return !v.empty() && allOf(v, isNameChar); }

// "\A[\x09\x0A\x0D\x20-\xFF]+\z" over code points; invalid UTF-8 fails.
bool textPattern(std::string_view v) {
  if (v.empty()) return false;
  while (!v.empty()) {
    // The loop ends only if DecodeRune sets w to at least 1 for non-empty input. The range applies
    // to code points, not bytes: C3 BF is U+00FF and passes, while an emoji such as U+1F600 fails.
    size_t w = 0;
    char32_t r = utf8::DecodeRune(v, w);
    if (!(r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xFF))) return false;
    v.remove_prefix(w);
  }
  return true;
}

bool pathChar(unsigned char c) { return c >= 0x21 && c <= 0x7F; }

// "/" or "/" [\x21-\x7F]+ "/".
bool pathPattern(std::string_view v) {
  if (v == "/") return true;
  // The size test refuses "//", whose one slash pair encloses nothing. Space is 0x20, just below
  // the range of pathChar, so "/a b/" fails.
  return v.size() >= 3 && v.front() == '/' && v.back() == '/' && allOf(v, pathChar);
}

// "/" [\x21-\x7F]*.
bool pathPrefixPattern(std::string_view v) { return !v.empty() && v.front() == '/' && allOf(v, pathChar); }

// "((/[A-Za-z0-9\.,\+@=_-]+)*)/": non-empty segments between slashes.
bool policyPathPattern(std::string_view v) {
  if (v.empty() || v.front() != '/' || v.back() != '/') return false;
  // The last character is known to be a slash, so each find below succeeds and slash + 1 never
  // wraps round from npos. For "/a/b/" inner goes "a/b/", "b/", "". For "/a//" it reaches "/",
  // whose segment is empty, and fails.
  std::string_view inner = v.substr(1, v.size() - 1);  // "seg/seg/" or ""
  while (!inner.empty()) {
    size_t slash = inner.find('/');
    std::string_view seg = inner.substr(0, slash);
    if (seg.empty() || !allOf(seg, isPolicyPathChar)) return false;
    inner.remove_prefix(slash + 1);
  }
  return true;
}

// "v[1-9][0-9]*..." found anywhere.
bool versionPattern(std::string_view v) {
  // Written as i + 1 < size because size() - 1 would wrap round on an empty text. "xx v3 yy"
  // matches at the v, "v0" does not.
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    if (v[i] == 'v' && v[i + 1] >= '1' && v[i + 1] <= '9') return true;
  }
  return false;
}

// A letter, separator or number of Unicode, or one of "_.:/=+-@".
bool tagChar(char32_t r) {
  if (r < 0x80) {
    return std::isalnum(static_cast<int>(r)) || r == ' ' ||
           std::string_view("_.:/=+-@").find(static_cast<char>(r)) != std::string_view::npos;
  }
  // Created once and kept for the life of the process, so classification does not depend on the
  // global locale. If it can't be created, every character from 0x80 up is refused.
  static const locale_t utf8Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8Locale) return false;
  const auto w = static_cast<wint_t>(r);
  // The three literals are no-break spaces, which iswspace_l may leave out although Unicode counts
  // them as separators.
  return iswalnum_l(w, utf8Locale) || iswspace_l(w, utf8Locale) || r == 0xA0 || r == 0x2007 || r == 0x202F;
}

// One accepted character anywhere is enough: "abc!" passes at the a, "!!!" runs to the end and
// fails.
bool tagPattern(std::string_view v) {
  while (!v.empty()) {
    size_t w = 0;
    char32_t r = utf8::DecodeRune(v, w);
    // A RuneError result is ambiguous: it can mean a broken sequence or a properly encoded U+FFFD.
    // Looking for the bytes EF BF BD tells them apart.
    bool valid = r != utf8::RuneError || v.starts_with("\xEF\xBF\xBD");
    if (valid && tagChar(r)) return true;
    v.remove_prefix(w);
  }
  return false;
}

// Exactly one maximal run of word characters.
bool oneWordRun(std::string_view v) {
  int runs = 0;
  bool in = false;
  for (char c : v) {
    bool w = isWord(static_cast<unsigned char>(c));
    // Counts only the step from outside a run to inside. "AAAAAAAA-BBBBBBBB" gives 2 and fails,
    // while a leading space before sixteen letters still gives 1.
    if (w && !in) ++runs;
    in = w;
  }
  return runs == 1;
}

// Only empty lacks a default, so each rule has to name it. Left at zero or null, minLen, maxLen
// and content switch their stage off.
struct Rule {
  APIErrorCode empty;
  size_t minLen = 0;
  APIErrorCode tooShort = 0;
  size_t maxLen = 0;  // 0: no limit
  APIErrorCode tooLong = 0;
  bool (*content)(std::string_view) = nullptr;
  APIErrorCode bad = 0;
};

// The order decides which code is reported: a 65-byte user name containing a space gets the length
// code, not the content one. Content predicates run only on non-empty text within the limits.
APIErrorCode check(std::string_view v, bool required, const Rule& r) {
  if (v.empty()) return required ? r.empty : code::kNone;
  if (v.size() < r.minLen) return r.tooShort;
  if (r.maxLen && v.size() > r.maxLen) return r.tooLong;
  if (r.content && !r.content(v)) return r.bad;
  return code::kNone;
}

bool policyArnPattern(std::string_view v) {
  static constexpr std::string_view prefix = "arn:aws:iam::vorerero:policy";
  if (!v.starts_with(prefix)) return false;
  std::string_view rest = v.substr(prefix.size());
  // Splitting at the last slash gives "/seg/" and "name" for "/seg/name". The slash stays with the
  // path, which must end in one, and a trailing slash leaves an empty name that namePattern
  // refuses.
  size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return false;
  return policyPathPattern(rest.substr(0, slash + 1)) && namePattern(rest.substr(slash + 1));
}

}  // namespace

APIErrorCode validateUserNameTypeArgument(std::string_view v, bool required) {
  return check(v, required, {.empty = 13, .maxLen = 64, .tooLong = 15, .content = namePattern, .bad = 19});
}
APIErrorCode validateGroupNameTypeArgument(std::string_view v, bool required) {
  return check(v, required, {.empty = 14, .maxLen = 128, .tooLong = 16, .content = namePattern, .bad = 18});
}
APIErrorCode validatePolicyNameTypeArgument(std::string_view v, bool required) {
  return check(v, required, {.empty = 36, .maxLen = 128, .tooLong = 37, .content = namePattern, .bad = 38});
}
APIErrorCode validatePolicyArnTypeArgument(std::string_view v, bool required) {
  // The prefix has 28 bytes, so the shortest ARN that passes has 30. The minimum of 20 therefore
  // only picks the code: shorter texts get 63, those of 20 to 29 bytes 67.
  return check(v, required,
               {.empty = 63,
                .minLen = 20,
                .tooShort = 63,
                .maxLen = 2048,
                .tooLong = 64,
                .content = policyArnPattern,
                .bad = 67});
}
APIErrorCode validateAccessKeyIDTypeArgument(std::string_view v, bool required) {
  return check(
      v, required,
      {.empty = 11, .minLen = 16, .tooShort = 11, .maxLen = 128, .tooLong = 12, .content = oneWordRun, .bad = 135});
}
// Passwords longer than bcrypt reads are refused as too long.
APIErrorCode validatePasswordTypeArgument(std::string_view v, bool required) {
  // The limit counts bytes: 37 two-byte characters make 74 and are refused with 70.
  return check(v, required, {.empty = 69, .maxLen = 72, .tooLong = 70, .content = textPattern, .bad = 68});
}
APIErrorCode validateNewPasswordTypeArgument(std::string_view v, bool required) {
  return check(v, required, {.empty = 75, .maxLen = 72, .tooLong = 76, .content = textPattern, .bad = 74});
}
// An old password is only compared; one over 72 bytes never matches.
APIErrorCode validateOldPasswordTypeArgument(std::string_view v, bool required) {
  return check(v, required, {.empty = 72, .maxLen = 128, .tooLong = 73, .content = textPattern, .bad = 71});
}
APIErrorCode validatePolicyDocumentTypeArgument(std::string_view v, bool required) {
  return check(v, required, {.empty = 39, .maxLen = 131072, .tooLong = 40, .content = textPattern, .bad = 41});
}
APIErrorCode validatePathTypeArgument(std::string_view v, bool required) {
  return check(v, required, {.empty = 42, .maxLen = 512, .tooLong = 43, .content = pathPattern, .bad = 44});
}
APIErrorCode validatePathPrefixTypeArgument(std::string_view v, bool required) {
  return check(v, required, {.empty = 151, .maxLen = 512, .tooLong = 152, .content = pathPrefixPattern, .bad = 153});
}
APIErrorCode validatePolicyPathTypeArgument(std::string_view v, bool required) {
  return check(v, required, {.empty = 83, .content = policyPathPattern, .bad = 83});
}
APIErrorCode validatePolicyVersionIDTypeArgument(std::string_view v, bool required) {
  return check(v, required, {.empty = 150, .content = versionPattern, .bad = 150});
}
APIErrorCode validateTagKey(std::string_view v, bool required) {
  return check(v, required, {.empty = 147, .maxLen = 128, .tooLong = 147, .content = tagPattern, .bad = 147});
}
APIErrorCode validateTagValue(std::string_view v, bool required) {
  return check(v, required, {.empty = 149, .maxLen = 226, .tooLong = 149});
}

APIErrorCode validateTagListTypeArgument(const std::vector<Tag>& tags, bool required) {
  if (tags.empty()) return required ? 166 : code::kNone;
  if (tags.size() > 50) return 167;
  for (const Tag& t : tags) {
    // Skipped positions still count towards the limit of 50 above. A tag with only one half filled
    // in is not skipped, so its empty half is reported by the checks below, key before value.
    if (t.empty()) continue;
    if (APIErrorCode c = validateTagKey(t.Key, true)) return c;
    if (APIErrorCode c = validateTagValue(t.Value, true)) return c;
  }
  return code::kNone;
}

APIErrorCode validateTagKeyListTypeArgument(const std::vector<std::string>& keys, bool required) {
  if (keys.empty()) return required ? 168 : code::kNone;
  if (keys.size() > 50) return 169;
  for (const std::string& k : keys) {
    if (k.empty()) continue;
    if (APIErrorCode c = validateTagKey(k, true)) return c;
  }
  return code::kNone;
}

APIErrorCode validateMarker(std::string_view marker) { return marker.size() > 320 ? 33 : code::kNone; }
APIErrorCode validateMaxItems(int64_t maxItems) {
  return maxItems == 0 || (maxItems >= 1 && maxItems <= 1000) ? code::kNone : 47;
}

}  // namespace vorerero::iamsys
