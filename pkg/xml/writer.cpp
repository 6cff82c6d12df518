/*
 * Builds XML replies by appending to one string: tags are written as given, while text passes
 * through EscapeText, which decodes it one character at a time and writes a reference, the
 * replacement character or the original bytes. The element methods rest on one another: Int and
 * Bool end in Text, and Text in Open, CharData and Close. The writer does not track which elements
 * are open, so the caller must close them in reverse order and pass names that are already valid,
 * since names are not escaped.
 */
#include "pkg/xml/writer.h"

#include <fmt/format.h>

#include "pkg/base/utf8.h"

namespace vorerero::xml {

namespace {

bool inXMLRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// The reference for r, or empty when r is written as it is.
std::string_view reference(char32_t r, Escaping escaping) {
  switch (r) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\r':
      return "&#xD;";
    case '"':
      return escaping == Escaping::kAll ? "&#34;" : "&quot;";
    case '\'':
      return escaping == Escaping::kAll ? "&#39;" : "";
    case '\t':
      return escaping == Escaping::kAll ? "&#x9;" : "";
    case '\n':
      return escaping == Escaping::kAll ? "&#xA;" : "";
    default:
      return "";
  }
}

}  // namespace

void EscapeText(std::string& out, std::string_view text, Escaping escaping) {
  while (!text.empty()) {
    size_t w;
    char32_t r = utf8::DecodeRune(text, w);
    std::string_view raw = text.substr(0, w);
    text.remove_prefix(w);
    if (std::string_view ref = reference(r, escaping); !ref.empty()) {
      out += ref;
    } else if ((r == utf8::RuneError && w == 1) || !inXMLRange(r)) {
      // A width of 1 tells a byte that failed to decode from a real U+FFFD, which takes three
      // bytes and is copied unchanged below.
      utf8::AppendRune(out, utf8::RuneError);
    } else {
      out += raw;
    }
  }
}

void Writer::Open(std::string_view name, std::string_view xmlns) {
  out_ += '<';
  out_ += name;
  if (!xmlns.empty()) {
    out_ += " xmlns=\"";
    EscapeText(out_, xmlns, escaping_);
    out_ += '"';
  }
  out_ += '>';
}

void Writer::Close(std::string_view name) {
  out_ += "</";
  out_ += name;
  out_ += '>';
}

void Writer::CharData(std::string_view text) { EscapeText(out_, text, escaping_); }

void Writer::Text(std::string_view name, std::string_view text) {
  Open(name);
  CharData(text);
  Close(name);
}

void Writer::TextOmitEmpty(std::string_view name, std::string_view text) {
  if (!text.empty()) Text(name, text);
}

void Writer::Int(std::string_view name, int64_t v) { Text(name, fmt::format("{}", v)); }

void Writer::IntOmitZero(std::string_view name, int64_t v) {
  if (v != 0) Int(name, v);
}

void Writer::Bool(std::string_view name, bool v) { Text(name, v ? "true" : "false"); }

}  // namespace vorerero::xml
