// The form fields of an IAM query request and their decoding into an
// action's arguments. Written by hand: the server's query parser does not
// split on ";", and the decoding must bound list indexes before anything is
// reserved for them.
// Thread safety: a Form and a formDecoder belong to one request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/iamsys/validate.h"

namespace vorerero::bridge::iamapi {

struct FormPair {
  std::string Key;
  std::string Value;
};
// The pairs in the order they were given; a key may repeat.
using Form = std::vector<FormPair>;

// Pairs separated by "&" or ";", "+" read as a blank, percent escapes
// decoded; a pair whose key or value has a broken escape is skipped, a
// pair without "=" has the empty value, empty pairs are skipped.
Form parseForm(std::string_view text);

// The fields of a multipart/form-data body: each part named by its
// Content-Disposition ("form-data; name=..."), in order; file parts (with a
// filename) are no fields. A body that does not follow the framing yields
// the fields read before the fault.
Form parseMultipartForm(std::string_view body, std::string_view boundary);

// The value of parameter name (compared without case) of a header value
// such as a Content-Type; quotes removed; empty when absent.
std::string headerParameter(std::string_view value, std::string_view name);

// The first value of key (compared exactly); nullopt when absent.
std::optional<std::string> firstValue(const Form& form, std::string_view key);

// key under simple case folding, for form names of ASCII letters, digits and
// dots: ASCII letters lower-cased, U+017F read as "s" and U+212A as "k".
// Any other byte is kept, so it matches no form name.
std::string foldKey(std::string_view key);

// A signed decimal of up to 64 bits: an optional "+" or "-", then digits.
// nullopt for anything else, overflow included.
std::optional<int64_t> parseInt64(std::string_view s);
// "on", "1", "t", "T", "TRUE", "true", "True" or "0", "f", "F", "FALSE",
// "false", "False"; nullopt for anything else.
std::optional<bool> parseFlag(std::string_view s);

// The highest list index a form may name. A body of at most 20480 bytes
// carries far fewer entries; the cap keeps a hostile index from reserving
// anything.
inline constexpr int64_t kMaxListIndex = 1000;

// Fills an action's arguments from a form by their form names, compared by
// simple case folding; the last value of a name counts; keys that name no
// argument are ignored. An empty value is the argument's empty value. The
// first failing argument is kept as err(); its text names the argument,
// never its value.
class formDecoder {
 public:
  explicit formDecoder(Form form);

  // Fails for text the identity store cannot hold (PostgreSQL's text takes
  // neither NUL nor invalid UTF-8), so bad input is a parse failure rather
  // than a database failure.
  std::string text(std::string_view name);
  // 0 when absent or empty.
  int64_t number(std::string_view name);
  // false when absent or empty.
  bool flag(std::string_view name);
  // Absent when not given; false when given empty.
  std::optional<bool> optionalFlag(std::string_view name);
  // The list name.member.N.Key / name.member.N.Value, N from 0 to
  // kMaxListIndex, as the named entries in index order without gaps. An
  // index that is no decimal number is ignored; one outside 0 to
  // kMaxListIndex, or a non-empty value given to an entry itself, fails.
  std::vector<iamsys::Tag> tags(std::string_view name);
  // Fails, as text() does, when value (of the argument name) is no text
  // the identity store can hold.
  void checkText(std::string_view name, std::string_view value);

  // The first decoding failure; none when every argument decoded.
  const Error& err() const { return err_; }

 private:
  const FormPair* last(std::string_view name) const;
  void fail(Error e);

  Form form_;
  std::vector<std::string> folded_;  // folded key of each pair
  Error err_;
};

}  // namespace vorerero::bridge::iamapi
