/*
 * Turns the XML bodies of S3 requests into records. Each xmlDecoder overload passes a lambda to
 * decode, which reads the bounded body, parses it and calls the lambda on the root element; a
 * failure at any step returns before the caller's record is touched. The lambdas take values
 * through ChildText, intChild and boolChild. parseLocationConstraint sits on top and maps the
 * outcome for bucket creation to an API error code.
 */
#include "cmd/xml_decoder.h"

#include <fmt/format.h>

#include <charconv>
#include <pugixml.hpp>
#include <string_view>

#include "cmd/logger/logger.h"
#include "pkg/hash/checksum.h"
#include "pkg/xml/read.h"

namespace vorerero::cmd {

namespace {

const Error& errXMLTooLarge() {
  static const Error e = errors::New(fmt::format("XML body larger than {} bytes", maxXMLRequestBody));
  return e;
}

}  // namespace

Result<std::string> readXMLBody(io::Reader& body, int64_t sizeLimit) {
  // The declared length can lower the cap but not raise it: 100 gives 100, 1 << 40 gives 8 MiB,
  // and 0 or -1 gives 8 MiB.
  const int64_t limit = sizeLimit > 0 ? std::min(sizeLimit, maxXMLRequestBody) : maxXMLRequestBody;
  std::string data;
  char buf[32 * 1024];
  // The test is <= so that a body of exactly limit bytes gets one more read, which finds its end.
  // Leaving the loop thus means more than limit bytes arrived, and data overshoots by at most one
  // 32 KiB buffer.
  while (static_cast<int64_t>(data.size()) <= limit) {
    VORERERO_TRY(auto n, body.Read(buf));
    // A body that ends before its declared length is returned as it is, without an error.
    if (n == 0) return data;
    data.append(buf, n);
  }
  // A declared length cuts the body there; past the cap the body is refused.
  if (sizeLimit > 0 && sizeLimit <= maxXMLRequestBody) {
    // This can only shorten: with a declared length of 10 and 25 bytes read, the last 15 are
    // dropped.
    data.resize(static_cast<size_t>(sizeLimit));
    return data;
  }
  return Unexpected(errXMLTooLarge());
}

namespace {

using xml::ChildText;
using xml::LocalName;

// The result points into s, so the string behind it must outlive it. Text of nothing but white
// space comes back empty.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  while (!s.empty() && ws.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && ws.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Empty text counts as 0, " 2 " as 2, and a number outside int64_t is an error. For "12x", out is
// already 12 when the error is returned, so callers pass a field of a scratch record.
Error intChild(const pugi::xml_node& parent, std::string_view name, int64_t& out) {
  std::string text = ChildText(parent, name);
  std::string_view v = trimSpace(text);
  if (v.empty()) {
    out = 0;
    return {};
  }
  // from_chars takes a minus sign but no plus, so a leading plus is removed first.
  std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The whole text must be consumed, and "+-5" needs its own test because "-5" would parse once
  // the plus is gone.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
      (v.starts_with('+') && digits.starts_with('-'))) {
    return errors::Errorf("invalid integer {:?} in element {}", text, name);
  }
  return {};
}

// Only the listed spellings count, so "tRUE" is an error; empty text is false.
Error boolChild(const pugi::xml_node& parent, std::string_view name, bool& out) {
  std::string text = ChildText(parent, name);
  std::string_view v = trimSpace(text);
  if (v.empty() || v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
  } else if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
  } else {
    return errors::Errorf("invalid boolean {:?} in element {}", text, name);
  }
  return {};
}

// Parses the body and hands its root element to fill.
template <class Fill>
Error decode(io::Reader& body, int64_t sizeLimit, Fill&& fill) {
  VORERERO_TRY(auto data, readXMLBody(body, sizeLimit));
  pugi::xml_document doc;
  if (Error err = xml::Parse(doc, data)) return err;
  // The nodes belong to doc, so fill must copy what it keeps.
  return fill(doc.document_element());
}

}  // namespace

Error xmlDecoder(io::Reader& body, createBucketLocationConfiguration& v, int64_t sizeLimit) {
  return decode(body, sizeLimit, [&](const pugi::xml_node& root) -> Error {
    if (LocalName(root) != "CreateBucketConfiguration") {
      return errors::New(
          fmt::format("expected element type <CreateBucketConfiguration> but have <{}>", LocalName(root)));
    }
    v.Location = ChildText(root, "LocationConstraint");
    return {};
  });
}

// The root's name is not compared here, nor for DeleteObjectsRequest. Parts gather in out and
// replace v only after the last one has decoded.
Error xmlDecoder(io::Reader& body, CompleteMultipartUpload& v, int64_t sizeLimit) {
  return decode(body, sizeLimit, [&](const pugi::xml_node& root) -> Error {
    CompleteMultipartUpload out;
    // Parts keep the order of the document, and part numbers are not compared with each other.
    for (const pugi::xml_node& p : root.children()) {
      if (p.type() != pugi::node_element || LocalName(p) != "Part") continue;
      CompletePart part;
      if (Error err = intChild(p, "PartNumber", part.PartNumber)) return err;
      part.ETag = ChildText(p, "ETag");
      if (Error err = intChild(p, "Size", part.Size)) return err;
      if (Error err = intChild(p, "UpstreamSize", part.UpstreamSize)) return err;
      for (hash::ChecksumAlgorithm a : hash::ChecksumAlgorithms()) {
        // Probes one element name per known algorithm; an empty checksum element counts as absent.
        std::string value = ChildText(p, "Checksum" + std::string(hash::Name(a)));
        if (value.empty()) continue;
        // One checksum per part: a second would go unchecked.
        if (!part.Checksum.empty()) return errors::New("more than one checksum for a part");
        part.ChecksumAlgorithm = hash::Name(a);
        part.Checksum = std::move(value);
      }
      out.Parts.push_back(std::move(part));
    }
    v = std::move(out);
    return {};
  });
}

Error xmlDecoder(io::Reader& body, DeleteObjectsRequest& v, int64_t sizeLimit) {
  return decode(body, sizeLimit, [&](const pugi::xml_node& root) -> Error {
    DeleteObjectsRequest out;
    if (Error err = boolChild(root, "Quiet", out.Quiet)) return err;
    for (const pugi::xml_node& o : root.children()) {
      if (o.type() != pugi::node_element || LocalName(o) != "Object") continue;
      // The initializer is positional: Key becomes ObjectName and VersionId becomes VersionID.
      out.Objects.push_back(ObjectIdentifier{ChildText(o, "Key"), ChildText(o, "VersionId")});
    }
    v = std::move(out);
    return {};
  });
}

Error xmlDecoder(io::Reader& body, versioningConfiguration& v, int64_t sizeLimit) {
  return decode(body, sizeLimit, [&](const pugi::xml_node& root) -> Error {
    if (LocalName(root) != "VersioningConfiguration") {
      return errors::Errorf("expected element type <VersioningConfiguration> but have <{}>", LocalName(root));
    }
    // Status is copied as sent, without checking its value; a root without a plain "xmlns"
    // attribute gives an empty XMLNS.
    v = versioningConfiguration{.XMLNS = root.attribute("xmlns").value(), .Status = ChildText(root, "Status")};
    return {};
  });
}

// A request without a Body is read as an empty one.
LocationConstraint parseLocationConstraint(const http::Request& r) {
  createBucketLocationConfiguration config;
  io::StringReader empty("");
  io::Reader& body = r.Body ? *r.Body : empty;
  // An empty body does not parse, so the error is ignored when the length is 0, and
  // config.Location is then still empty. With length -1 the same empty body is malformed.
  if (Error err = xmlDecoder(body, config, r.ContentLength); err && r.ContentLength != 0) {
    logger::LogIf(Context::Background(), err);
    return {.location = "", .errCode = ErrMalformedXML};
  }
  return {.location = config.Location, .errCode = ErrNone};
}

}  // namespace vorerero::cmd
