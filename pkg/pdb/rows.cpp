/*
 * Turns libpq query results, which arrive here as text, into C++ values. Rows shares ownership of
 * a result and reports its size and command tag; Row looks up a cell by row and column and hands
 * out its raw text; the decoders parse such text into one type each. A decoder refuses text it
 * cannot parse by returning an error, and NULL is kept apart from empty text until the caller's
 * type decides what it means.
 */
#include "pkg/pdb/rows.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <ctime>

#include "pkg/base/encoding.h"

namespace vorerero::pdb {

const Error ErrNoRows = errors::New("pdb: no rows in result set");

namespace {

// PQcmdStatus and PQcmdTuples take a non-const pointer although they just read. The result is
// shared, so use this for reading calls and not to change it.
PGresult* Mut(const std::shared_ptr<const pg_result>& r) { return const_cast<PGresult*>(r.get()); }

// The whole text must be consumed, so "12x" is an error. A value too large for T is one as well:
// "40000" read as int16_t fails instead of wrapping.
template <class T>
Result<T> ParseInt(std::string_view t) {
  T v{};
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return Unexpected(errors::Errorf("invalid integer {:?}", t));
  return v;
}

// Digits at t[pos, pos+n) as a number, or -1.
int Digits(std::string_view t, size_t pos, size_t n) {
  if (pos + n > t.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return -1;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

}  // namespace

namespace detail {

Result<std::string> Decoder<std::string>::Decode(std::string_view t) { return std::string(t); }
Result<int64_t> Decoder<int64_t>::Decode(std::string_view t) { return ParseInt<int64_t>(t); }
Result<int32_t> Decoder<int32_t>::Decode(std::string_view t) { return ParseInt<int32_t>(t); }
Result<int16_t> Decoder<int16_t>::Decode(std::string_view t) { return ParseInt<int16_t>(t); }

Result<bool> Decoder<bool>::Decode(std::string_view t) {
  // A boolean column prints as t or f; one cast to text prints as true or false.
  if (t == "t" || t == "true") return true;
  if (t == "f" || t == "false") return false;
  return Unexpected(errors::Errorf("invalid boolean {:?}", t));
}

Result<double> Decoder<double>::Decode(std::string_view t) {
  // strtod needs a terminating NUL, which a string_view does not promise. Empty text needs its own
  // test below, since there the end pointer equals the end of the string.
  std::string s(t);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size()) return Unexpected(errors::Errorf("invalid number {:?}", t));
  return v;
}

Result<UUID> Decoder<UUID>::Decode(std::string_view t) { return UUID::Parse(t); }

// "YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM]]"; without a zone the time is UTC
// (connections run with TimeZone UTC).
Result<TimePoint> Decoder<TimePoint>::Decode(std::string_view t) {
  using namespace std::chrono;
  auto bad = [&] { return Unexpected(errors::Errorf("invalid timestamp {:?}", t)); };
  int y = Digits(t, 0, 4), mo = Digits(t, 5, 2), d = Digits(t, 8, 2);
  int h = Digits(t, 11, 2), mi = Digits(t, 14, 2), s = Digits(t, 17, 2);
  // The seconds come from positions 17 and 18, so once they have parsed the text has at least 19
  // characters and the indexing that follows is in range. Keep the digit tests first.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || t[4] != '-' || t[7] != '-' ||
      (t[10] != ' ' && t[10] != 'T') || t[13] != ':' || t[16] != ':')
    return bad();
  size_t pos = 19;
  int64_t micros = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Scales the fraction to microseconds: ".5" gives 5 and is padded to 500000, while
      // ".1234567" keeps 123456 and drops the rest.
      if (digits < 6) micros = micros * 10 + (t[pos] - '0');
      ++digits;
      ++pos;
    }
    for (; digits < 6; ++digits) micros *= 10;
  }
  int offset_minutes = 0;
  if (pos < t.size()) {
    char sign = t[pos];
    if (sign != '+' && sign != '-') return bad();
    int oh = Digits(t, pos + 1, 2);
    if (oh < 0) return bad();
    int om = 0;
    // The server leaves out zero minutes, so "+05" ends here with om at 0, while "+05:30" goes on
    // to give 330 minutes.
    if (pos + 3 < t.size()) {
      om = Digits(t, pos + 4, 2);
      if (t[pos + 3] != ':' || om < 0) return bad();
    }
    offset_minutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Without this test "2023-02-29" would silently become 1 March.
  if (!ymd.ok()) return bad();
  // The text is local to its zone, so the offset is subtracted: 13:04+05:30 is 07:34 UTC.
  sys_time<microseconds> tp =
      sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + microseconds(micros) - minutes(offset_minutes);
  return time_point_cast<system_clock::duration>(tp);
}

Result<Bytes> Decoder<Bytes>::Decode(std::string_view t) {
  // Accepts the hex form, where "\x01ff" is two bytes. Text in the server's escape format is
  // refused unless it happens to start with the same prefix, so sessions need bytea_output set to
  // hex.
  if (t.size() < 2 || t[0] != '\\' || t[1] != 'x') return Unexpected(errors::New("invalid bytea text"));
  VORERERO_TRY(auto raw, encoding::HexDecode(t.substr(2)));
  return Bytes{std::move(raw)};
}

Result<Json> Decoder<Json>::Decode(std::string_view t) { return Json{std::string(t)}; }

Error NullElementError() { return errors::New("NULL array element"); }

// The server's output form: an optional "[lower:upper]=" when the lower
// bound is not 1, then braces; elements are quoted with backslash escapes
// when they hold a delimiter, a quote, a space or are empty or "NULL".
Result<std::vector<std::optional<std::string>>> SplitArray(std::string_view t) {
  auto bad = [&] { return Unexpected(errors::Errorf("invalid array {:?}", t)); };
  size_t pos = 0;
  if (!t.empty() && t[0] == '[') {
    // For "[0:1]={x,y}" this moves pos to the brace at index 6. The bounds are dropped, so the
    // vector counts from 0 whatever the server's lower bound was.
    pos = t.find('=');
    if (pos == std::string_view::npos) return bad();
    ++pos;
  }
  if (pos >= t.size() || t[pos] != '{' || t.back() != '}') return bad();
  ++pos;
  // Index of the closing brace. Elements lie strictly before it, and reaching it right after an
  // element ends the list.
  const size_t end = t.size() - 1;
  std::vector<std::optional<std::string>> out;
  if (pos == end) return out;
  for (;;) {
    // Catches a trailing comma: in "{a,}" the step past the comma lands on the closing brace,
    // where an element should start.
    if (pos >= end) return bad();
    if (t[pos] == '{') return Unexpected(errors::New("multidimensional arrays are not supported"));
    if (t[pos] == '"') {
      std::string v;
      for (++pos;; ++pos) {
        if (pos >= end) return bad();
        if (t[pos] == '"') break;
        // Steps over the backslash and takes the next character as it is, so "q\"uote" in quotes
        // yields q"uote.
        if (t[pos] == '\\' && ++pos >= end) return bad();
        v.push_back(t[pos]);
      }
      ++pos;
      out.emplace_back(std::move(v));
    } else {
      size_t stop = t.find(',', pos);
      if (stop == std::string_view::npos || stop > end) stop = end;
      std::string_view v = t.substr(pos, stop - pos);
      if (v.empty()) return bad();
      // Reached for unquoted text, so this is a real NULL; a quoted "NULL" took the branch above
      // and stays a string.
      if (v == "NULL") {
        out.emplace_back();
      } else {
        out.emplace_back(std::string(v));
      }
      pos = stop;
    }
    if (pos == end) return out;
    if (t[pos] != ',') return bad();
    ++pos;
  }
}

}  // namespace detail

// PQfnumber folds unquoted names to lower case; the quotes make the match exact. An unknown name
// gives -1, which Raw rejects as out of range.
int Row::ColumnIndex(std::string_view name) const { return PQfnumber(Mut(res_), fmt::format("\"{}\"", name).c_str()); }

int Row::ColumnCount() const { return PQnfields(Mut(res_)); }

// Three outcomes: an error for a cell outside the result, an empty optional for NULL, and
// otherwise a view. The view points into the result's memory, so it must not outlive the result.
Result<std::optional<std::string_view>> Row::Raw(int column) const {
  PGresult* r = Mut(res_);
  // libpq reports a cell outside the result as NULL, so without this test a wrong column would
  // look like missing data.
  if (column < 0 || column >= PQnfields(r) || row_ < 0 || row_ >= PQntuples(r))
    return Unexpected(errors::Errorf("pdb: column {} out of range", column));
  if (PQgetisnull(r, row_, column)) return std::optional<std::string_view>();
  return std::optional<std::string_view>(
      std::string_view(PQgetvalue(r, row_, column), static_cast<size_t>(PQgetlength(r, row_, column))));
}

std::string_view Row::ColumnName(int column) const {
  const char* name = PQfname(Mut(res_), column);
  return name ? std::string_view(name) : std::string_view();
}

Error Row::NullError(int column) const { return errors::Errorf("pdb: column {:?} is NULL", ColumnName(column)); }

Error Row::ColumnError(int column, const Error& err) const {
  return errors::Errorf("pdb: column {:?}: {}", ColumnName(column), err);
}

Error Row::MissingError(std::string_view name) const { return errors::Errorf("pdb: no column {:?}", name); }

// A null result counts as zero rows.
Rows::Rows(std::shared_ptr<const pg_result> res) : res_(std::move(res)) { n_ = res_ ? PQntuples(Mut(res_)) : 0; }

int64_t Rows::Affected() const {
  if (!res_) return 0;
  const char* s = PQcmdTuples(Mut(res_));
  // PQcmdTuples gives an empty string for commands without a row count, such as CREATE TABLE,
  // which becomes 0 here; "INSERT 0 1" gives 1.
  return (s && *s) ? std::strtoll(s, nullptr, 10) : 0;
}

std::string_view Rows::CommandTag() const {
  if (!res_) return {};
  const char* s = PQcmdStatus(Mut(res_));
  return s ? std::string_view(s) : std::string_view();
}

}  // namespace vorerero::pdb
