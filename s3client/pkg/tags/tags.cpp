/*
 * Keeps a bucket's or object's tags within the S3 limits and converts them to text and XML. Set
 * and unmarshalXML both check pairs before storing them in the map, whose key order also fixes the
 * order of the output. Failures are the shared error constants, chosen by kind where the count is
 * at fault.
 */
#include "s3client/pkg/tags/tags.h"

#include <pugixml.hpp>
#include <vector>

#include "pkg/base/utf8.h"
#include "s3client/xml_decoder.h"

namespace s3client::tags {

using vorerero::Error;
using vorerero::Result;
using vorerero::Unexpected;

const Error errInvalidTagKey = errTag{"InvalidTag", "The TagKey you have provided is invalid"};
const Error errInvalidTagValue = errTag{"InvalidTag", "The TagValue you have provided is invalid"};
const Error errDuplicateTagKey = errTag{"InvalidTag", "Cannot provide multiple Tags with the same key"};
// The limits in these two texts are written out, so they must be changed together with
// kMaxObjectTagCount and kMaxTagCount.
const Error errTooManyObjectTags = errTag{"BadRequest", "Tags cannot be more than 10"};
const Error errTooManyTags = errTag{"BadRequest", "Tags cannot be more than 50"};

namespace {

// Counts decoded characters, not bytes: a three-byte euro sign adds 1. The loop ends only because
// each decode of non-empty input moves forward by at least one byte.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t width = 0;
    (void)vorerero::utf8::DecodeRune(s, width);
    s.remove_prefix(width);
    ++n;
  }
  return n;
}

Error checkKey(std::string_view key) {
  // An '&' would split the pair in the text form, where String() escapes nothing.
  if (key.empty() || codePoints(key) > kMaxKeyLength || key.find('&') != std::string_view::npos) {
    return errInvalidTagKey;
  }
  return {};
}

Error checkValue(std::string_view value) {
  if (codePoints(value) > kMaxValueLength || value.find('&') != std::string_view::npos) return errInvalidTagValue;
  return {};
}

const Error& tooMany(bool isObject) { return isObject ? errTooManyObjectTags : errTooManyTags; }

Result<Tags> fromMap(Tags t, const std::map<std::string, std::string>& m) {
  // Stops at the first refusal in key order and drops the partly filled set.
  for (const auto& [k, v] : m) VORERERO_RETURN_IF_ERROR(t.Set(k, v));
  return t;
}

}  // namespace

Error Tag::Validate() const {
  VORERERO_RETURN_IF_ERROR(checkKey(Key));
  return checkValue(Value);
}

Result<Tags> Tags::MapToObjectTags(const std::map<std::string, std::string>& m) { return fromMap(NewObjectTags(), m); }
Result<Tags> Tags::MapToBucketTags(const std::map<std::string, std::string>& m) { return fromMap(NewBucketTags(), m); }

// The key is checked before the value, so a pair wrong in both reports the key.
Error Tags::Set(const std::string& key, const std::string& value) {
  VORERERO_RETURN_IF_ERROR(checkKey(key));
  VORERERO_RETURN_IF_ERROR(checkValue(value));
  // Replacing a value never makes the set larger, so only a new key counts.
  if (tagMap_.size() >= limit() && !tagMap_.contains(key)) return tooMany(isObject_);
  tagMap_[key] = value;
  return {};
}

std::string Tags::String() const {
  std::string out;
  for (const auto& [k, v] : tagMap_) {
    // Each pair adds at least its '=', so only the first one finds out empty.
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

Result<std::string> Tags::MarshalXML() const {
  pugi::xml_document doc;
  pugi::xml_node set = doc.append_child("Tagging").append_child("TagSet");
  for (const auto& [k, v] : tagMap_) {
    VORERERO_RETURN_IF_ERROR((Tag{k, v}.Validate()));
    pugi::xml_node tag = set.append_child("Tag");
    appendText(tag, "Key", k);
    appendText(tag, "Value", v);
  }
  return xmlEncode(doc);
}

Result<Tags> unmarshalXML(vorerero::io::Reader& r, bool isObject) {
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(xmlDecoder(r, doc));
  VORERERO_RETURN_IF_ERROR(expectRoot(doc, "Tagging"));
  Tags t(isObject);
  for (const pugi::xml_node& set : childNodes(doc.document_element(), "TagSet")) {
    // Tags are gathered in a list first because a map would merge repeated keys and hide them from
    // both the count and the duplicate check.
    std::vector<Tag> read;
    for (const pugi::xml_node& n : childNodes(set, "Tag")) {
      Tag tag{childText(n, "Key"), childText(n, "Value")};
      VORERERO_RETURN_IF_ERROR(tag.Validate());
      read.push_back(std::move(tag));
    }
    if (read.size() > t.limit()) return Unexpected(tooMany(isObject));
    std::map<std::string, std::string> m;
    for (Tag& tag : read) {
      if (!m.emplace(std::move(tag.Key), std::move(tag.Value)).second) return Unexpected(errDuplicateTagKey);
    }
    // Replaces what an earlier TagSet gave. Limits and duplicates are therefore judged within one
    // TagSet, though a bad earlier one still fails the whole read.
    t.tagMap_ = std::move(m);
  }
  return t;
}

Result<Tags> ParseBucketXML(vorerero::io::Reader& r) { return unmarshalXML(r, false); }
Result<Tags> ParseObjectXML(vorerero::io::Reader& r) { return unmarshalXML(r, true); }

}  // namespace s3client::tags
