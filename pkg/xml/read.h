// Reading XML documents with pugixml, as every request body and stored
// document is read: elements matched by local name, whatever namespace a
// client uses; document type declarations refused; no entity but XML's own
// expanded. pugixml's types are only declared here: a file that reads
// includes <pugixml.hpp> itself, so the header stays out of other headers.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace vorerero::xml {

// "XML document type declarations are not allowed".
extern const Error ErrDocumentType;

// Parses data as UTF-8 (whatever its declaration says) into doc. A
// malformed document fails with pugixml's description and offset.
Error Parse(pugi::xml_document& doc, std::string_view data);

// n's name without its namespace prefix.
std::string_view LocalName(const pugi::xml_node& n);

// The text of parent's last child element with local name name ("" when
// there is none).
std::string ChildText(const pugi::xml_node& parent, std::string_view name);

}  // namespace vorerero::xml
