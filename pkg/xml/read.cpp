#include "pkg/xml/read.h"

#include <pugixml.hpp>

namespace vorerero::xml {

const Error ErrDocumentType = errors::New("XML document type declarations are not allowed");

Error Parse(pugi::xml_document& doc, std::string_view data) {
  // DOCTYPE nodes are kept only so that they can be refused; pugixml never
  // expands entities beyond the five of XML and character references.
  pugi::xml_parse_result res =
      doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!res) return errors::Errorf("XML syntax error at offset {}: {}", res.offset, res.description());
  for (const pugi::xml_node& n : doc.children()) {
    if (n.type() == pugi::node_doctype) return ErrDocumentType;
  }
  return {};
}

std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string ChildText(const pugi::xml_node& parent, std::string_view name) {
  std::string out;
  for (const pugi::xml_node& c : parent.children()) {
    if (c.type() == pugi::node_element && LocalName(c) == name) out = c.child_value();
  }
  return out;
}

}  // namespace vorerero::xml
