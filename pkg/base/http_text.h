// HTTP's text forms that the server's records (pkg/http) and the S3
// client's (s3client/pkg/http) share: the date, canonical header names and
// the query codec. ASCII only and locale-free.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorerero::httptext {

using Time = std::chrono::system_clock::time_point;

// The IMF-fixdate of t in UTC: "Thu, 04 Mar 2021 05:06:07 GMT".
std::string FormatDate(Time t);

// Reads exactly the form FormatDate writes: English day and month names as
// written, two-digit day, seconds 0-59, a day the month has, zone "GMT".
// Nothing for any other text (no one-digit days, full names, leading blanks
// or leap seconds).
std::optional<Time> ParseDate(std::string_view s);

// Reads the front "Mon, 02 Jan 2006 15:04:05 " of an RFC 1123 date with the
// same rules, as UTC, and returns the zone text after it (not empty, not
// checked).
std::optional<std::pair<Time, std::string_view>> ParseDateFront(std::string_view s);

// RFC 7230 token: one or more visible ASCII characters other than the
// separators. Anything else cannot be sent as a field name.
bool ValidHeaderFieldName(std::string_view name);

// The canonical MIME form: the first letter and every letter after a hyphen
// upper case, the others lower case ("x-amz-meta-a" -> "X-Amz-Meta-A"). A
// name that is not a valid field name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Query values: a name (case-sensitive) maps to its values in order.
using Values = std::map<std::string, std::vector<std::string>>;

// Percent-decodes s, with "+" as a blank when plusIsBlank (a query
// component). On a malformed escape: nothing, and *bad (when given) is the
// offset of its "%".
std::optional<std::string> Unescape(std::string_view s, bool plusIsBlank, size_t* bad = nullptr);

// Parses a raw query ("a=1&b=%2F+x"): pairs split at "&" only, as S3 and
// its signatures do (a ";" is part of a value), names and values decoded
// with "+" as a blank. A pair whose escapes are malformed is dropped.
Values ParseQuery(std::string_view rawQuery);

}  // namespace vorerero::httptext
