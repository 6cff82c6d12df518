/*
 * Reads a reply body into memory under a size limit, parses it into a pugixml document and picks
 * values out by local element name, so a namespace prefix makes no difference. Data runs from
 * readBounded through xmlDecode to the child readers, and xmlDecodeRoot also checks the root's
 * name. Read, syntax and number failures come back as errors. appendText and xmlEncode go the
 * other way, from values to XML text.
 */
#include "s3client/xml_decoder.h"

#include <fmt/format.h>

#include <charconv>
#include <sstream>

namespace s3client {

using vorerero::Error;
using vorerero::Result;
using vorerero::Unexpected;
namespace errors = vorerero::errors;

Result<std::string> readBounded(vorerero::io::Reader& r, size_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    VORERERO_TRY(auto n, r.Read(buf));
    if (n == 0) return out;
    // Checked before the append, so out never grows past limit, while a body of exactly limit
    // bytes still passes.
    if (out.size() + n > limit) {
      return Unexpected(errors::Errorf("reply body exceeds {} bytes", limit));
    }
    out.append(buf, n);
  }
}

Error xmlDecode(const std::string& body, pugi::xml_document& doc) {
  // parse_default without parse_doctype: a DOCTYPE is skipped, never
  // expanded; pugixml knows no external entities.
  unsigned opts = (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_doctype;
  // load_buffer parses a private copy of the bytes, so doc stays valid after body is gone;
  // xmlDecoder needs this, since its body is a local.
  pugi::xml_parse_result res = doc.load_buffer(body.data(), body.size(), opts, pugi::encoding_utf8);
  if (!res) return errors::Errorf("XML syntax error at offset {}: {}", res.offset, res.description());
  if (!doc.document_element()) return errors::New("EOF");
  return {};
}

Error xmlDecoder(vorerero::io::Reader& r, pugi::xml_document& doc) {
  VORERERO_TRY(auto body, readBounded(r, kMaxXMLReply));
  return xmlDecode(body, doc);
}

std::string_view localName(const char* name) {
  std::string_view n(name);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

StringMap UnmarshalStringMap(const pugi::xml_node& element) {
  StringMap m;
  for (pugi::xml_node child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    m[std::string(localName(child.name()))] = child.text().get();
  }
  return m;
}

pugi::xml_node childNode(const pugi::xml_node& node, const char* name) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && localName(child.name()) == name) return child;
  }
  // A null node: pugixml lets calls on it give empty results, so lookups can be chained without a
  // check.
  return {};
}

std::vector<pugi::xml_node> childNodes(const pugi::xml_node& node, const char* name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && localName(child.name()) == name) out.push_back(child);
  }
  return out;
}

// An absent child's text() is empty, so no separate check is needed.
std::string childText(const pugi::xml_node& node, const char* name) { return childNode(node, name).text().get(); }

Result<int64_t> childInt(const pugi::xml_node& node, const char* name) {
  std::string text = childText(node, name);
  // from_chars neither skips white space nor tolerates a rest, so both ends are stripped first: "
  // 42\n" is cut to " 42", start is 1 and the result 42. "12x" stops before the end and fails, as
  // does a number too large for int64_t.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
    text.pop_back();
  }
  size_t start = text.find_first_not_of(" \n\r\t");
  if (start == std::string::npos) return int64_t{0};
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Unexpected(errors::Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", text));
  }
  return v;
}

bool childBool(const pugi::xml_node& node, const char* name) { return childText(node, name) == "true"; }

Error expectRoot(const pugi::xml_document& doc, std::string_view name) {
  std::string_view root = localName(doc.document_element().name());
  if (root == name) return {};
  return errors::Errorf("expected element type <{}> but have <{}>", name, root);
}

Error xmlDecodeRoot(const std::string& body, pugi::xml_document& doc, std::string_view name) {
  VORERERO_RETURN_IF_ERROR(xmlDecode(body, doc));
  return expectRoot(doc, name);
}

pugi::xml_node appendText(pugi::xml_node parent, const char* name, std::string_view text) {
  pugi::xml_node n = parent.append_child(name);
  // text need not end in a NUL, so it goes through a temporary string, whose characters pugixml
  // copies before it dies.
  if (!text.empty()) n.append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
  return n;
}

std::string xmlEncode(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

}  // namespace s3client
