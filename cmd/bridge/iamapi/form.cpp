/*
 * Turns the raw text of a request into ordered pairs and the pairs into typed arguments. parseForm
 * and parseMultipartForm both produce a Form, the latter with the help of headerParameter;
 * formDecoder then takes the Form over and looks arguments up in it by folded name. A bad value
 * does not stop the decoding: the reader records the failure and still returns something usable as
 * a value. A caller therefore reads its arguments first and must check err() before acting on
 * them. A field that is not asked for is not checked either.
 */
#include "cmd/bridge/iamapi/form.h"

#include <map>

#include "pkg/base/http_text.h"
#include "pkg/base/utf8.h"

namespace vorerero::bridge::iamapi {

namespace {

// Percent escapes and "+" decoded; nullopt for a broken escape.
std::optional<std::string> unescape(std::string_view s) { return httptext::Unescape(s, true); }

}  // namespace

Form parseForm(std::string_view text) {
  Form out;
  while (!text.empty()) {
    const size_t end = text.find_first_of("&;");
    std::string_view pair = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (pair.empty()) continue;
    // The pair is split at its first "=" and decoded afterwards. "a=b=c" gives a the value "b=c",
    // and an escaped "%26" or "%3D" stays data instead of becoming a separator.
    const size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    if (!key) continue;
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    out.push_back({std::move(*key), std::move(*value)});
  }
  return out;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, which a byte above 0x7F is where
  // char is signed; hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

std::string headerParameter(std::string_view value, std::string_view name) {
  const std::string want = lower(name);
  // Starts at the first ";", so the leading value, such as "multipart/form-data", is not mistaken
  // for a parameter.
  size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    const std::string_view rest = value.substr(semi + 1);
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return "";
    const std::string key = lower(trim(rest.substr(0, eq)));
    const std::string_view raw = rest.substr(eq + 1);
    // min turns "nothing but blanks" from npos into the length, so substr gives an empty view
    // instead of throwing.
    const size_t lead = std::min(raw.find_first_not_of(" \t"), raw.size());
    const std::string_view v = raw.substr(lead);
    std::string text;
    size_t end;  // of the value within v
    if (v.starts_with('"')) {
      end = v.find('"', 1);
      if (end == std::string_view::npos) return "";
      text = std::string(v.substr(1, end - 1));
      // end now lies behind the closing quote, so a ";" inside the quotes does not separate. For
      // "a;b" in quotes the closing quote is at 4, the text is a;b and end is 5.
      ++end;
    } else {
      end = std::min(v.find(';'), v.size());
      text = std::string(trim(v.substr(0, end)));
    }
    if (key == want) return text;
    // raw is a view into value, so the difference of the pointers is its offset there; adding lead
    // and end gives the first position behind this parameter.
    const size_t after = static_cast<size_t>(raw.data() - value.data()) + lead + end;
    semi = value.find(';', after);
  }
  return "";
}

Form parseMultipartForm(std::string_view body, std::string_view boundary) {
  Form out;
  // With an empty boundary the delimiter would be a bare "--", which ordinary content can hold.
  if (boundary.empty()) return out;
  const std::string delimiter = "--" + std::string(boundary);
  size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return out;
  const std::string next = "\r\n" + delimiter;
  while (true) {
    std::string_view rest = body.substr(at + delimiter.size());
    // "--" right after the delimiter closes the body. Anything else but a line break, such as a
    // longer word that merely begins with the boundary, ends the reading too.
    if (rest.starts_with("--") || !rest.starts_with("\r\n")) return out;
    rest.remove_prefix(2);
    const size_t headersEnd = rest.find("\r\n\r\n");
    if (headersEnd == std::string_view::npos) return out;
    const std::string_view headers = rest.substr(0, headersEnd);
    const std::string_view content = rest.substr(headersEnd + 4);
    // The line break before a delimiter belongs to the delimiter, so the value ends ahead of it.
    // An empty field has next at position 0.
    const size_t end = content.find(next);
    if (end == std::string_view::npos) return out;
    std::string name, filename;
    bool formData = false;
    for (size_t b = 0; b <= headers.size();) {
      size_t e = headers.find("\r\n", b);
      if (e == std::string_view::npos) e = headers.size();
      const std::string_view line = headers.substr(b, e - b);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos && lower(trim(line.substr(0, colon))) == "content-disposition") {
        const std::string_view v = trim(line.substr(colon + 1));
        formData = lower(trim(v.substr(0, v.find(';')))) == "form-data";
        name = headerParameter(v, "name");
        filename = headerParameter(v, "filename");
      }
      // For the last line e is headers.size(), so b moves past the end and the loop stops.
      b = e + 2;
    }
    if (formData && !name.empty() && filename.empty()) out.push_back({name, std::string(content.substr(0, end))});
    // content's offset plus end is the line break before the next delimiter; 2 more puts at on its
    // "--", as the top of the loop expects.
    at = (content.data() - body.data()) + end + 2;
  }
}

// Takes the first match under the exact name, whereas formDecoder takes the last under the folded
// name; for a repeated key the two can differ.
std::optional<std::string> firstValue(const Form& form, std::string_view key) {
  for (const auto& p : form) {
    if (p.Key == key) return p.Value;
  }
  return std::nullopt;
}

std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (key.substr(i).starts_with("\xC5\xBF")) {  // U+017F LATIN SMALL LETTER LONG S
      out.push_back('s');
      // One byte here and one from the loop's own step pass over the two-byte sequence; the
      // three-byte one below adds 2 likewise.
      i += 1;
    } else if (key.substr(i).starts_with("\xE2\x84\xAA")) {  // U+212A KELVIN SIGN
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range holds INT64_MIN.
  int64_t v = 0;
  constexpr int64_t kMin = INT64_MIN;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, as signed overflow is undefined. With v at -922337203685477580 a
    // final 8 reaches INT64_MIN and is accepted; for a 9 the bound is -922337203685477579, so v
    // lies below it and the number is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  // 9223372036854775808 without a minus sign has no positive int64_t, and negating kMin would
  // overflow.
  if (v == kMin) return std::nullopt;
  return -v;
}

std::optional<bool> parseFlag(std::string_view s) {
  for (std::string_view t : {"on", "1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Keys are folded once, here. folded_[i] belongs to form_[i], so form_ must not change afterwards.
formDecoder::formDecoder(Form form) : form_(std::move(form)) {
  folded_.reserve(form_.size());
  for (const auto& p : form_) folded_.push_back(foldKey(p.Key));
}

// Searches from the back, so the last of several equal names is found first. The pointer leads
// into form_ and is good as long as the decoder lives.
const FormPair* formDecoder::last(std::string_view name) const {
  const std::string want = foldKey(name);
  for (size_t i = form_.size(); i-- > 0;) {
    if (folded_[i] == want) return &form_[i];
  }
  return nullptr;
}

void formDecoder::fail(Error e) {
  if (!err_) err_ = std::move(e);
}

void formDecoder::checkText(std::string_view name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos || !utf8::Valid(value)) {
    fail(errors::Errorf("{} is not UTF-8 text without NUL", name));
  }
}

std::string formDecoder::text(std::string_view name) {
  const FormPair* p = last(name);
  if (!p) return {};
  checkText(name, p->Value);
  return p->Value;
}

int64_t formDecoder::number(std::string_view name) {
  const FormPair* p = last(name);
  if (!p || p->Value.empty()) return 0;
  auto v = parseInt64(p->Value);
  if (!v) {
    fail(errors::Errorf("{} is not a signed 64-bit decimal number", name));
    return 0;
  }
  return *v;
}

bool formDecoder::flag(std::string_view name) { return optionalFlag(name).value_or(false); }

std::optional<bool> formDecoder::optionalFlag(std::string_view name) {
  const FormPair* p = last(name);
  if (!p) return std::nullopt;
  if (p->Value.empty()) return false;
  auto v = parseFlag(p->Value);
  if (!v) {
    fail(errors::Errorf("{} is not a flag word", name));
    // Given but wrong is reported as present and false; the recorded failure is what tells it from
    // a real false.
    return false;
  }
  return *v;
}

std::vector<iamsys::Tag> formDecoder::tags(std::string_view name) {
  const std::string prefix = foldKey(name) + ".member.";
  // Only the indexes named, never a slot per index up to the highest.
  std::map<int64_t, iamsys::Tag> named;
  for (size_t i = 0; i < form_.size(); ++i) {
    std::string_view rest = folded_[i];
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    const size_t dot = rest.find('.');
    const std::string_view index = rest.substr(0, dot);
    const std::string_view field = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    const std::string_view digits = !index.empty() && (index[0] == '+' || index[0] == '-') ? index.substr(1) : index;
    // Separates "not a number" from "a number out of range" before parsing. "x" is ignored, while
    // "-1" and a number of 23 digits get past this line and fail below.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto n = parseInt64(index);
    if (!n || *n < 0 || *n > kMaxListIndex) {
      fail(errors::Errorf("{}.member index outside 0 to {}", name, kMaxListIndex));
      continue;
    }
    const std::string& value = form_[i].Value;
    if (dot == std::string_view::npos) {
      if (!value.empty()) fail(errors::Errorf("{}.member.{} takes no value of its own", name, *n));
      continue;
    }
    if (field == "key") {
      checkText(name, value);
      // The entry comes into being here or at the value, so "Tags.member.2.Other" makes no tag. A
      // repeated field overwrites the earlier one.
      named[*n].Key = value;
    } else if (field == "value") {
      checkText(name, value);
      named[*n].Value = value;
    }
  }
  std::vector<iamsys::Tag> out;
  out.reserve(named.size());
  // The map is walked in index order, so entries sent as 3, 1 come out as 1, 3.
  for (auto& [index, tag] : named) out.push_back(std::move(tag));
  return out;
}

}  // namespace vorerero::bridge::iamapi
