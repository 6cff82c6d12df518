#include "s3client/xml_decoder.h"

#include <fmt/format.h>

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

}  // namespace s3client
