/*
 * Builds an XML reply by appending to one string: Open and Close write the tags, and the value
 * methods end in Text, which puts escaped characters between such a pair. Text and the xmlns value
 * are escaped, but element names go out as given, and nothing checks the nesting. Callers
 * therefore pass valid names and match each Open with its Close.
 */
#include "cmd/xml_writer.h"

#include <fmt/format.h>

#include "pkg/base/utf8.h"

namespace vorerero::cmd {

namespace {

bool inXMLRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

void xmlEscapeText(std::string& out, std::string_view text) {
  while (!text.empty()) {
    size_t w;
    char32_t r = utf8::DecodeRune(text, w);
    std::string_view raw = text.substr(0, w);
    text.remove_prefix(w);
    // continue goes on with the while loop, so only a rune without an entity reaches the checks
    // below the switch.
    switch (r) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&#34;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '\t':
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      case '\r':
        out += "&#xD;";
        continue;
      default:
        break;
    }
    // RuneError alone is ambiguous: a U+FFFD really present in the text is three bytes wide and is
    // copied as it stands, while an undecodable byte has width 1.
    bool invalidByte = r == utf8::RuneError && w == 1;
    if (invalidByte || !inXMLRange(r)) {
      utf8::AppendRune(out, utf8::RuneError);
    } else {
      out += raw;
    }
  }
}

void xmlWriter::Open(std::string_view name, std::string_view xmlns) {
  out_ += '<';
  out_ += name;
  if (!xmlns.empty()) {
    out_ += " xmlns=\"";
    xmlEscapeText(out_, xmlns);
    out_ += '"';
  }
  out_ += '>';
}

void xmlWriter::Close(std::string_view name) {
  out_ += "</";
  out_ += name;
  out_ += '>';
}

void xmlWriter::CharData(std::string_view text) { xmlEscapeText(out_, text); }

void xmlWriter::Text(std::string_view name, std::string_view text) {
  Open(name);
  CharData(text);
  Close(name);
}

void xmlWriter::TextOmitEmpty(std::string_view name, std::string_view text) {
  if (!text.empty()) Text(name, text);
}

void xmlWriter::Int(std::string_view name, int64_t v) { Text(name, fmt::format("{}", v)); }

void xmlWriter::IntOmitZero(std::string_view name, int64_t v) {
  if (v != 0) Int(name, v);
}

void xmlWriter::Bool(std::string_view name, bool v) { Text(name, v ? "true" : "false"); }

}  // namespace vorerero::cmd
