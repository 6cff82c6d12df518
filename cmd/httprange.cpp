/*
 * Turns the text of a byte-range header into a record and later resolves that record against an
 * object's size. Parsing knows no size, so a range that starts past the end passes it and fails
 * only in GetLength. GetOffsetLength runs GetLength first and relies on its checks for its own
 * arithmetic. Callers can tell errInvalidRange from the malformed-value errors, which carry their
 * own text.
 */
#include "cmd/httprange.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

namespace vorerero::cmd {

const Error errInvalidRange = errors::New("Invalid range");

namespace {

constexpr std::string_view kByteRangePrefix = "bytes=";

const Error errNegativeSize = errors::New("Resource size cannot be negative");
const Error errUnexpectedRange = errors::New("Unexpected range specification case");

// A decimal signed 64-bit integer filling the whole text.
bool parseInt64(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out, 10);
  // Requiring ptr at the end refuses trailing text such as "1,5-6"; a number beyond 64 bits sets
  // ec.
  return ec == std::errc() && ptr == end;
}

// One byte position of rangeString; which is "first" or "last".
Result<int64_t> parseBytePosition(std::string_view rangeString, std::string_view text, std::string_view which) {
  // from_chars takes no plus sign, so "+1" would fail anyway; this test gives it a message of its
  // own.
  if (text.starts_with('+')) return Unexpected(errors::Errorf("Byte position ('{}') must not have a sign", text));
  int64_t pos = 0;
  if (!parseInt64(text, pos)) {
    return Unexpected(errors::Errorf("'{}' does not have a valid {} byte position value", rangeString, which));
  }
  return pos;
}

}  // namespace

Result<int64_t> HTTPRangeSpec::GetLength(int64_t size) const {
  if (size < 0) return Unexpected(errNegativeSize);
  if (IsSuffixLength) {
    // A suffix record always holds a negated length; anything else was not
    // made by the parser and would give a negative count.
    if (Start > 0) return Unexpected(errUnexpectedRange);
    // The minimum has no positive counterpart in 64 bits, so negating it would overflow; the
    // largest value stands in and min then picks size.
    int64_t suffix = Start == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -Start;
    return std::min(size, suffix);
  }
  if (Start < 0) return Unexpected(errUnexpectedRange);
  // An empty object fails here for any start, while a suffix range on it returned 0 above.
  if (Start >= size) return Unexpected(errInvalidRange);
  if (End < 0) {
    if (End == -1) return size - Start;
    return Unexpected(errUnexpectedRange);
  }
  if (End < Start) return Unexpected(errInvalidRange);
  // Capping End first keeps the + 1 from overflowing: 0-999 of 100 bytes gives 99 - 0 + 1 = 100.
  return std::min(End, size - 1) - Start + 1;
}

Result<HTTPRangeSpec::OffsetLength> HTTPRangeSpec::GetOffsetLength(int64_t size) const {
  VORERERO_TRY(int64_t length, GetLength(size));
  int64_t offset = Start;
  // For the last 10 of 100 bytes this is 100 - 10 = 90; for the last 500 the sum is -400 and
  // becomes 0.
  if (IsSuffixLength) offset = std::max<int64_t>(size + Start, 0);
  return OffsetLength{.Offset = offset, .Length = length};
}

Result<int64_t> GetLength(const HTTPRangeSpec* rs, int64_t size) {
  if (rs == nullptr) {
    if (size < 0) return Unexpected(errNegativeSize);
    return size;
  }
  return rs->GetLength(size);
}

Result<HTTPRangeSpec::OffsetLength> GetOffsetLength(const HTTPRangeSpec* rs, int64_t size) {
  if (rs == nullptr) return HTTPRangeSpec::OffsetLength{.Offset = 0, .Length = size};
  return rs->GetOffsetLength(size);
}

Result<HTTPRangeSpec> parseRequestRangeSpec(std::string_view rangeString) {
  if (!rangeString.starts_with(kByteRangePrefix)) {
    return Unexpected(errors::Errorf("'{}' does not start with '{}'", rangeString, kByteRangePrefix));
  }
  std::string_view byteRange = rangeString.substr(kByteRangePrefix.size());
  // Cutting at the first dash means the first part can hold no minus sign, while the last part
  // can: "1--5" leaves "-5".
  size_t dash = byteRange.find('-');
  if (dash == std::string_view::npos) {
    return Unexpected(errors::Errorf("'{}' does not have a valid range value", rangeString));
  }
  std::string_view firstText = byteRange.substr(0, dash);
  std::string_view lastText = byteRange.substr(dash + 1);

  int64_t first = -1;
  if (!firstText.empty()) {
    VORERERO_TRY(first, parseBytePosition(rangeString, firstText, "first"));
  }
  int64_t last = -1;
  if (!lastText.empty()) {
    VORERERO_TRY(last, parseBytePosition(rangeString, lastText, "last"));
    if (last < 0) return Unexpected(errors::Errorf("Last byte position is negative ('{}')", last));
  }

  if (!firstText.empty() && !lastText.empty()) {
    if (last < first) return Unexpected(errInvalidRange);
    return HTTPRangeSpec{.IsSuffixLength = false, .Start = first, .End = last};
  }
  if (!firstText.empty()) return HTTPRangeSpec{.IsSuffixLength = false, .Start = first, .End = -1};
  if (!lastText.empty()) {
    if (last == 0) return Unexpected(errInvalidRange);
    return HTTPRangeSpec{.IsSuffixLength = true, .Start = -last, .End = -1};
  }
  return Unexpected(errors::Errorf("'{}' does not have valid range value", rangeString));
}

Result<HTTPRangeSpec> parseCopyPartRangeSpec(std::string_view rangeString) {
  auto rs = parseRequestRangeSpec(rangeString);
  if (!rs) return rs;
  // An open end is stored as -1, so the End test refuses "bytes=0-".
  if (rs->IsSuffixLength || rs->Start < 0 || rs->End < 0) return Unexpected(errInvalidRange);
  return rs;
}

}  // namespace vorerero::cmd
