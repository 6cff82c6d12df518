// A small writer of XML replies: elements in the order written, no
// indentation, text escaped so that every reply is well-formed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorerero::cmd {

// The namespace of S3 replies (API version 2006-03-01).
inline constexpr std::string_view s3XMLNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// The declaration line every encoded reply begins with.
inline constexpr std::string_view xmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Appends text escaped: & < > as named entities, " as &#34;, ' as &#39;,
// tab, LF and CR as &#x9; &#xA; &#xD;; a character outside XML's range and
// a byte that is not valid UTF-8 become U+FFFD.
void xmlEscapeText(std::string& out, std::string_view text);

class xmlWriter {
 public:
  // Opens an element; xmlns is written as its default namespace when not
  // empty.
  void Open(std::string_view name, std::string_view xmlns = {});
  void Close(std::string_view name);
  // <name>text</name>, also for empty text.
  void Text(std::string_view name, std::string_view text);
  // As Text, left out when text is empty.
  void TextOmitEmpty(std::string_view name, std::string_view text);
  void Int(std::string_view name, int64_t v);
  // As Int, left out when v is 0.
  void IntOmitZero(std::string_view name, int64_t v);
  void Bool(std::string_view name, bool v);
  // Escaped character data inside the open element.
  void CharData(std::string_view text);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace vorerero::cmd
