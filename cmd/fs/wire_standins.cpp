/*
 * Cleans and joins slash-separated paths, and checks bucket names, object names and request
 * arguments before an object layer does the real work. The argument checks build on each other:
 * the multipart listing check runs the plain listing check, which first asks the layer whether the
 * bucket is there. Each check returns an empty Error on success and otherwise the first failure it
 * meets. Path cleaning works on text alone and never looks at a disk.
 */
#include "cmd/fs/wire_standins.h"

#include <regex>
#include <vector>

#include "cmd/logger/logger.h"
#include "cmd/object_api_errors.h"
#include "pkg/base/uuid.h"

namespace vorerero::cmd::fs {

// Splits at slashes and keeps a stack of segments that ".." pops. For "/a/../../b", "a" is pushed
// and popped, the second ".." is dropped at the root, and the result is "/b".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." already on the stack cannot be cancelled by another, so "../.." stays as it is; a
      // rooted path drops the extra one because nothing lies above "/".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

// Empty elements are skipped when joining, yet the trailing slash is judged on the last argument
// even if it is empty: "a/" followed by "" gives "a".
std::string pathJoin(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool trailing = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (elements.size() > 0) {
    std::string_view last = *(elements.end() - 1);
    trailing = !last.empty() && last.back() == '/';
  }
  // Returned before cleaning, which would turn an empty string into ".".
  if (joined.empty()) return "";
  std::string r = cleanPath(joined);
  if (trailing && r != "/") r += '/';
  return r;
}

bool IsValidBucketName(std::string_view bucket) {
  // The store's own names are let through first, since their leading dot would give an empty label
  // and fail below.
  if (bucket == dezodMetaBucket || bucket == dezodMetaMultipartBucket || bucket == dezodMetaTmpBucket) return true;
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  size_t digitLabels = 0, labels = 0;
  size_t i = 0;
  // The bound includes the end position, so a name ending in a dot yields one last empty label and
  // is refused.
  while (i <= bucket.size()) {
    size_t j = bucket.find('.', i);
    if (j == std::string_view::npos) j = bucket.size();
    std::string_view label = bucket.substr(i, j - i);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    bool allDigits = true;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
      if (c < '0' || c > '9') allDigits = false;
    }
    ++labels;
    if (allDigits) ++digitLabels;
    i = j + 1;
  }
  return !(labels == 4 && digitLabels == 4);
}

// An empty prefix is valid, and so are empty segments as in "a//b". Only whole segments are
// compared, so "a/../b" fails but "a..b" passes. The limit of 1024 counts bytes.
bool IsValidObjectPrefix(std::string_view prefix) {
  if (prefix.size() > 1024) return false;
  if (prefix.find('\\') != std::string_view::npos) return false;
  size_t i = 0;
  while (i <= prefix.size()) {
    size_t j = prefix.find('/', i);
    if (j == std::string_view::npos) j = prefix.size();
    std::string_view seg = prefix.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

bool IsValidObjectName(std::string_view object) {
  if (object.empty() || object.front() == '/' || object.back() == '/') return false;
  return IsValidObjectPrefix(object);
}

namespace {
// Folds ASCII letters only, whatever the locale; bytes of multi-byte characters stay unchanged.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return r;
}
}  // namespace

// Ignores ASCII case, so "Photos/a" has the prefix "photos/".
bool hasPrefix(std::string_view s, std::string_view prefix) { return lower(s).starts_with(lower(prefix)); }

// The patterns are compiled once and shared by later calls. Each allows 1 to 61 characters between
// two alphanumeric ends, which matches the 3 to 63 length check.
Error checkBucketNameCommon(std::string_view bucket, bool strict) {
  static const std::regex strictRe("^[a-z0-9][a-z0-9\\.\\-]{1,61}[a-z0-9]$");
  static const std::regex relaxedRe("^[A-Za-z0-9][A-Za-z0-9\\.\\-\\_\\:]{1,61}[A-Za-z0-9]$");
  static const std::regex ipRe("^(\\d+\\.){3}\\d+$");
  const Error invalid = errors::New("Bucket name contains invalid characters");
  std::string b(bucket);
  if (b.empty()) return errors::New("Bucket name cannot be empty");
  if (b.size() < 3 || b.size() > 63) return invalid;
  if (std::regex_match(b, ipRe)) return invalid;
  if (b.find("..") != std::string::npos || b.find(".-") != std::string::npos || b.find("-.") != std::string::npos) {
    return invalid;
  }
  if (!std::regex_match(b, strict ? strictRe : relaxedRe)) return invalid;
  return {};
}

bool isReservedOrInvalidBucket(std::string_view bucketEntry, bool strict) {
  // Drops one slash so that a directory entry such as "photos/" is judged by its bare name.
  if (!bucketEntry.empty() && bucketEntry.back() == '/') bucketEntry.remove_suffix(1);
  if (checkBucketNameCommon(bucketEntry, strict)) return true;
  // "vorerero" meets the character rules, so it has to be refused by name.
  return bucketEntry == dezodMetaBucket || bucketEntry == "vorerero";
}

Error checkBucketAndObjectNames(const Context& ctx, const std::string& bucket, const std::string& object) {
  Error err;
  if (!IsValidBucketName(bucket)) {
    err = BucketNameInvalid{.Bucket = bucket};
  } else if (object.empty() || !IsValidObjectPrefix(object)) {
    // The empty object needs its own test because the prefix check accepts it. A leading slash is
    // not refused here, unlike in checkObjectArgs.
    err = ObjectNameInvalid{.Bucket = bucket, .Object = object};
  }
  logger::LogIf(ctx, err);
  return err;
}

Error checkListObjsArgs(const Context& ctx, const std::string& bucket, const std::string& prefix,
                        const std::string& marker, const std::string& delimiter, ObjectLayer& obj) {
  // A bucket the layer does not confirm ends the check before prefix, delimiter or marker are
  // looked at.
  if (Error err = obj.HeadBucket(ctx, bucket)) return err;
  Error err;
  if (!IsValidObjectPrefix(prefix)) {
    err = ObjectNameInvalid{.Bucket = bucket, .Object = prefix};
  } else if (!delimiter.empty() && delimiter != "/") {
    err = UnsupportedDelimiter{.Delimiter = delimiter};
  } else if (!marker.empty() && !hasPrefix(marker, prefix)) {
    err = InvalidMarkerPrefixCombination{.Marker = marker, .Prefix = prefix};
  }
  logger::LogIf(ctx, err);
  return err;
}

Error checkListMultipartArgs(const Context& ctx, const std::string& bucket, const std::string& prefix,
                             const std::string& keyMarker, const std::string& uploadIDMarker,
                             const std::string& delimiter, ObjectLayer& obj) {
  if (Error err = checkListObjsArgs(ctx, bucket, prefix, keyMarker, delimiter, obj)) return err;
  // Without an upload ID marker the listing checks are enough, and the key marker may then end in
  // a slash.
  if (uploadIDMarker.empty()) return {};
  Error err;
  if (!keyMarker.empty() && keyMarker.back() == '/') {
    err = InvalidUploadIDKeyCombination{.UploadIDMarker = uploadIDMarker, .KeyMarker = keyMarker};
  } else if (auto id = UUID::Parse(uploadIDMarker); !id) {
    // The parser's own error is passed on for text that is not a UUID; a nil UUID does parse and
    // is refused separately below.
    err = id.error();
  } else if (id->IsNil()) {
    err = MalformedUploadID{.UploadID = uploadIDMarker};
  }
  logger::LogIf(ctx, err);
  return err;
}

Error checkObjectArgs(const Context& ctx, const std::string& bucket, const std::string& object, ObjectLayer& obj) {
  if (Error err = obj.HeadBucket(ctx, bucket)) return err;
  if (!IsValidObjectName(object)) {
    Error err = ObjectNameInvalid{.Bucket = bucket, .Object = object};
    logger::LogIf(ctx, err);
    return err;
  }
  return {};
}

Error checkPutObjectArgs(const Context& ctx, const std::string& bucket, const std::string& object, ObjectLayer& obj,
                         int64_t size) {
  if (Error err = obj.HeadBucket(ctx, bucket)) return err;
  // A name ending in a slash is accepted only for an empty body: "dir/" passes with size 0 and
  // fails with size 5 or a negative size.
  if (object.empty() || object.front() == '/' || (object.back() == '/' && size != 0) ||
      !IsValidObjectPrefix(object)) {
    return ObjectNameInvalid{.Bucket = bucket, .Object = object};
  }
  return {};
}

// Returns a filtered copy. Names must match exactly, including case, so a key spelt differently
// from keyNames survives.
std::map<std::string, std::string> cleanMetadataKeys(const std::map<std::string, std::string>& metadata,
                                                     std::span<const std::string_view> keyNames) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : metadata) {
    bool drop = false;
    for (std::string_view n : keyNames) drop = drop || k == n;
    if (!drop) out.emplace(k, v);
  }
  return out;
}

void deleteBucketMetadata(const Context& ctx, const std::string& bucket, ObjectLayer& objAPI) {
  // Both deletes below discard their results, so a caller gets no word of a record that could not
  // be removed.
  const std::string meta(dezodMetaBucket);
  if (IsValidBucketName(bucket)) {
    (void)objAPI.DeleteObject(ctx, meta, pathJoin({"buckets", bucket, "notification.xml"}), ObjectOptions{});
  }
  (void)objAPI.DeleteObject(ctx, meta, pathJoin({"buckets", bucket, "listener.json"}), ObjectOptions{});
}

}  // namespace vorerero::cmd::fs
