// The tag set of one bucket or one object under the S3 tagging limits, with
// its three forms: the S3 XML document (root "Tagging"), a map, and the
// one-line text "k=v&k2=v2".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace s3client::tags {

inline constexpr size_t kMaxKeyLength = 128;    // code points
inline constexpr size_t kMaxValueLength = 256;  // code points
inline constexpr size_t kMaxObjectTagCount = 10;
inline constexpr size_t kMaxTagCount = 50;

// A refusal of the tag rules; every failure is one of the five values
// below, the same value each time.
struct errTag {
  std::string code;
  std::string message;
  const std::string& Code() const { return code; }
  std::string Message() const { return message; }
};

extern const vorerero::Error errInvalidTagKey;      // "The TagKey you have provided is invalid"
extern const vorerero::Error errInvalidTagValue;    // "The TagValue you have provided is invalid"
extern const vorerero::Error errDuplicateTagKey;    // "Cannot provide multiple Tags with the same key"
extern const vorerero::Error errTooManyObjectTags;  // "Tags cannot be more than 10"
extern const vorerero::Error errTooManyTags;        // "Tags cannot be more than 50"

struct Tag {
  std::string Key;
  std::string Value;
  // The key rule, then the value rule.
  vorerero::Error Validate() const;
  bool IsEmpty() const { return Key.empty(); }
  std::string String() const { return Key + "=" + Value; }
};

class Tags {
 public:
  // An empty set of an object's (at most 10 tags) or a bucket's (50) kind.
  static Tags NewObjectTags() { return Tags(true); }
  static Tags NewBucketTags() { return Tags(false); }
  // A set of that kind holding m, or the first refusal.
  static vorerero::Result<Tags> MapToObjectTags(const std::map<std::string, std::string>& m);
  static vorerero::Result<Tags> MapToBucketTags(const std::map<std::string, std::string>& m);

  // Adds the pair or replaces the key's value; a failure changes nothing.
  // A full set still takes a new value for a key it holds.
  vorerero::Error Set(const std::string& key, const std::string& value);
  // A missing key is no error.
  void Remove(const std::string& key) { tagMap_.erase(key); }
  std::map<std::string, std::string> ToMap() const { return tagMap_; }
  // "k=v&k2=v2" in key order, nothing escaped; "" for an empty set.
  std::string String() const;
  bool IsObject() const { return isObject_; }
  size_t Count() const { return tagMap_.size(); }

  // The document (no XML declaration), each pair checked as it is written.
  vorerero::Result<std::string> MarshalXML() const;

 private:
  friend vorerero::Result<Tags> unmarshalXML(vorerero::io::Reader& r, bool isObject);
  explicit Tags(bool isObject) : isObject_(isObject) {}
  size_t limit() const { return isObject_ ? kMaxObjectTagCount : kMaxTagCount; }

  std::map<std::string, std::string> tagMap_;
  bool isObject_;
};

// Read a "Tagging" document (any namespace; bounded) into a set of that
// kind: each tag is checked as it is read, then the count, then repeated
// keys; with several TagSet elements the last one wins.
vorerero::Result<Tags> ParseBucketXML(vorerero::io::Reader& r);
vorerero::Result<Tags> ParseObjectXML(vorerero::io::Reader& r);

}  // namespace s3client::tags
