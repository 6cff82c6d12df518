// Byte ranges: the Range and x-amz-copy-source-range headers, parsed into one
// record and resolved against an object's size.
//
// An absent range (no header) means the whole object; functions that accept
// one take `const HTTPRangeSpec*` and treat nullptr as absent.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::cmd {

// "Invalid range": the range cannot be satisfied, or a copy range is not of
// the first-last form. Compared by identity.
extern const Error errInvalidRange;

// One byte range. The forms: bytes=a-b is {false, a, b}; bytes=a- is
// {false, a, -1}; bytes=-n is {true, -n, -1}.
struct HTTPRangeSpec {
  // The range is the last -Start bytes of the object.
  bool IsSuffixLength = false;
  // First byte position; for a suffix range the negated suffix length.
  int64_t Start = 0;
  // Last byte position, inclusive; -1 when the range runs to the end.
  int64_t End = -1;

  // The number of bytes the range selects in an object of `size` bytes;
  // errInvalidRange when the range starts at or beyond the end.
  Result<int64_t> GetLength(int64_t size) const;

  struct OffsetLength {
    int64_t Offset = 0;
    int64_t Length = 0;
  };
  // The offset of the first selected byte and the byte count.
  Result<OffsetLength> GetOffsetLength(int64_t size) const;

  friend bool operator==(const HTTPRangeSpec&, const HTTPRangeSpec&) = default;
};

// As the members, for a range that may be absent (nullptr: the whole object,
// offset 0 and length `size`).
Result<int64_t> GetLength(const HTTPRangeSpec* rs, int64_t size);
Result<HTTPRangeSpec::OffsetLength> GetOffsetLength(const HTTPRangeSpec* rs, int64_t size);

// Parses a Range header value (one range, "bytes=" prefix, no spaces).
// errInvalidRange for bytes=-0 and for a last position below the first;
// other malformed values get an error naming the value.
Result<HTTPRangeSpec> parseRequestRangeSpec(std::string_view rangeString);

// Parses an x-amz-copy-source-range value: as parseRequestRangeSpec, but only
// the first-last form is accepted (errInvalidRange otherwise).
Result<HTTPRangeSpec> parseCopyPartRangeSpec(std::string_view rangeString);

}  // namespace vorerero::cmd
