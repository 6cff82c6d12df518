/*
 * Converts a bucket's default-encryption rules to and from XML. Writing builds a tree with one
 * Rule element per record; reading checks the root first, then copies the text out of the tree, so
 * the result does not depend on the parsed document.
 */
#include "s3client/pkg/sse/sse.h"

#include <pugixml.hpp>

#include "s3client/xml_decoder.h"

namespace s3client::sse {

std::string Configuration::MarshalXML() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("ServerSideEncryptionConfiguration");
  for (const Rule& r : Rules) {
    pugi::xml_node apply = root.append_child("Rule").append_child("ApplyServerSideEncryptionByDefault");
    if (!r.Apply.KmsMasterKeyID.empty()) appendText(apply, "KMSMasterKeyID", r.Apply.KmsMasterKeyID);
    appendText(apply, "SSEAlgorithm", r.Apply.SSEAlgorithm);
  }
  return xmlEncode(doc);
}

vorerero::Result<Configuration> Configuration::UnmarshalXML(const std::string& body) {
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(xmlDecodeRoot(body, doc, "ServerSideEncryptionConfiguration"));
  const pugi::xml_node root = doc.document_element();
  Configuration c;
  // Space comes from a plain xmlns attribute only; a root that declares just a prefix, as
  // xmlns:s3, leaves it empty.
  c.XMLName = {root.attribute("xmlns").value(), std::string(localName(root.name()))};
  for (const pugi::xml_node& r : childNodes(root, "Rule")) {
    pugi::xml_node apply = childNode(r, "ApplyServerSideEncryptionByDefault");
    // The braces fill by position and both fields are strings, so the key ID must stay first.
    c.Rules.push_back({{childText(apply, "KMSMasterKeyID"), childText(apply, "SSEAlgorithm")}});
  }
  return c;
}

}  // namespace s3client::sse
