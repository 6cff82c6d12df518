// A small writer of XML replies: elements in the order written, no
// indentation, text escaped so that every reply is well-formed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorerero::xml {

// How text is escaped. Both write a character outside XML's range and a
// byte that is not valid UTF-8 as U+FFFD.
enum class Escaping {
  // S3's replies: & < > as named entities, " as &#34;, ' as &#39;, tab,
  // LF and CR as &#x9; &#xA; &#xD;.
  kAll,
  // IAM's replies: & < > as named entities, " as &quot;, CR as &#xD;; ',
  // tab and LF as they are.
  kMarkup,
};

// Appends text escaped.
void EscapeText(std::string& out, std::string_view text, Escaping escaping = Escaping::kAll);

class Writer {
 public:
  explicit Writer(Escaping escaping = Escaping::kAll) : escaping_(escaping) {}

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
  Escaping escaping_;
  std::string out_;
};

}  // namespace vorerero::xml
