// Bounded XML decoding of provider replies, and the small readers and
// writers the client and its configuration packages share.
#pragma once

#include <cstdint>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/io.h"

namespace s3client {

// Largest XML reply body the client reads (a listing page of 1000 keys of
// 1024 bytes fits many times over).
inline constexpr size_t kMaxXMLReply = 64 << 20;

// Reads at most limit bytes; more fails with an error naming the limit.
vorerero::Result<std::string> readBounded(vorerero::io::Reader& r, size_t limit);

// Parses one XML document (no DTD, no entity expansion beyond the five
// built-in ones). The document element is returned in doc.
vorerero::Error xmlDecode(const std::string& body, pugi::xml_document& doc);

// Reads r (bounded by kMaxXMLReply) and parses it.
vorerero::Error xmlDecoder(vorerero::io::Reader& r, pugi::xml_document& doc);

// A name-to-text map read from an element's children: each child's local
// name (no namespace prefix) maps to its character data; later ones win.
using StringMap = std::map<std::string, std::string>;
StringMap UnmarshalStringMap(const pugi::xml_node& element);

// An element name without its namespace prefix.
std::string_view localName(const char* name);

// The first child element of that local name (any namespace prefix).
pugi::xml_node childNode(const pugi::xml_node& node, const char* name);
// Every child element of that local name, in order.
std::vector<pugi::xml_node> childNodes(const pugi::xml_node& node, const char* name);
// The text of a node's child, "" when absent.
std::string childText(const pugi::xml_node& node, const char* name);
// A child's text read as a decimal number or a boolean ("true"); an absent
// child gives zero or false.
vorerero::Result<int64_t> childInt(const pugi::xml_node& node, const char* name);
bool childBool(const pugi::xml_node& node, const char* name);

// The decoder's complaint when the root element's local name is not name.
vorerero::Error expectRoot(const pugi::xml_document& doc, std::string_view name);
// Parses body and checks its root's local name (any namespace).
vorerero::Error xmlDecodeRoot(const std::string& body, pugi::xml_document& doc, std::string_view name);

// Appends <name>text</name> (an empty element for empty text).
pugi::xml_node appendText(pugi::xml_node parent, const char* name, std::string_view text);
// The document without an XML declaration or added white space.
std::string xmlEncode(const pugi::xml_document& doc);

}  // namespace s3client
