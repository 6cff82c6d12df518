/*
 * Translates fixed storage errors into typed object-layer records, gives the records their message
 * texts, and compares errors by value. The toObjectErr forms that take one or two names pack them
 * into an array and call the span form, which holds the rules; the number of names decides which
 * rules can apply. IsErr and isErrIgnored both end in identical, so a record built by toObjectErr
 * matches a separately built one with the same fields.
 */
#include "cmd/errors/object_api_errors.h"

#include <fmt/format.h>

#include <vector>

#include "cmd/errors/storage_errors.h"
#include "pkg/base/io.h"

namespace vorerero::cmd {

namespace {

// The directory part of a slash path: the last element removed and the rest
// cleaned ("a/b/c" and "a/b/" give "a/b"; no slash gives ".").
std::string pathDir(std::string_view object) {
  // The slash stays at the end of dir, so an object that itself ends in one loses only the empty
  // last element: "a/b/" is kept whole here and cleans to "a/b".
  auto slash = object.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : object.substr(0, slash + 1);
  // Clean: drop empty and "." elements, resolve "..".
  bool rooted = !dir.empty() && dir.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The last pass has pos at the end of dir, a position substr still allows, and yields an empty
  // part that is dropped. For "a/b/" pos takes the values 0, 2 and 4, and the loop stops at 5.
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string_view::npos) next = dir.size();
    std::string_view part = dir.substr(pos, next - pos);
    if (part == "..") {
      // A ".." cancels the name before it. With none to cancel, it is kept in a relative path and
      // dropped in a rooted one, as nothing lies above the root: "a/../../b/c" gives "../b" and
      // "/../a/x" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Only a relative path with no parts left is empty here: "a/../x" gives ".", while "/x" gives
  // "/".
  return out.empty() ? "." : out;
}

}  // namespace

std::string BucketNotFound::Message() const { return "Bucket not found: " + Bucket; }
// The same text as row 75 of the API error table before extendAPIError shortens that row. The two
// are separate strings, so a change to one does not reach the other.
std::string BucketAlreadyExists::Message() const {
  return "The requested bucket name is not available. The bucket namespace is shared by all users "
         "of the system. Please select a different name and try again.";
}
std::string BucketAlreadyOwnedByYou::Message() const { return "Bucket already owned by you: " + Bucket; }
std::string BucketNotEmpty::Message() const { return "Bucket not empty: " + Bucket; }
std::string BucketExists::Message() const { return "Bucket exists: " + Bucket; }
std::string BucketPolicyNotFound::Message() const { return "No bucket policy found for bucket: " + Bucket; }
std::string BucketNameInvalid::Message() const { return "Bucket name invalid: " + Bucket; }
std::string BucketNameReserved::Message() const { return "Bucket name reserved: " + Bucket; }
std::string ObjectNotFound::Message() const { return "Object not found: " + Bucket + "#" + Object; }
std::string ObjectAlreadyExists::Message() const { return "Object: " + Bucket + "#" + Object + " already exists"; }
std::string ObjectExistsAsDirectory::Message() const {
  return "Object exists on : " + Bucket + " as directory " + Object;
}
std::string ObjectNameInvalid::Message() const { return "Object name invalid: " + Bucket + "#" + Object; }
std::string IncompleteBody::Message() const { return Bucket + "#" + Object + "has incomplete body"; }
std::string PrefixAccessDenied::Message() const { return "Prefix access is denied: " + Bucket + "/" + Object; }
std::string AccessDenied::Message() const { return "Access is denied: " + Bucket + "/" + Object; }
std::string AllAccessDisabled::Message() const { return "All access to this object has been disabled"; }
// Names the directory and not the object: bucket "photos" with object "x/y/z" gives "Parent is
// object photos/x/y".
std::string ParentIsObject::Message() const { return "Parent is object " + Bucket + "/" + pathDir(Object); }
std::string ObjectTooLarge::Message() const { return "size of the object greater than what is allowed(5G)"; }
std::string ObjectTooSmall::Message() const { return "size of the object less than what is expected"; }

std::string PartTooBig::Message() const { return "Part size bigger than the allowed limit"; }
std::string InvalidETag::Message() const { return "etag of the object has changed"; }
std::string NotImplemented::Message() const { return "Not Implemented"; }
std::string UnsupportedMetadata::Message() const { return "Unsupported headers in Metadata"; }
std::string BackendDown::Message() const { return "Backend down"; }
std::string PreConditionFailed::Message() const {
  return "At least one of the pre-conditions you specified did not hold";
}
std::string StorageFull::Message() const { return "Storage reached its minimum free disk threshold."; }
std::string InsufficientReadQuorum::Message() const {
  return "Storage resources are insufficient for the read operation.";
}
std::string InsufficientWriteQuorum::Message() const {
  return "Storage resources are insufficient for the write operation.";
}
std::string PolicyNesting::Message() const {
  return "New bucket policy conflicts with an existing policy. Please try again with new prefix.";
}
std::string SignatureDoesNotMatch::Message() const {
  return "The request signature we calculated does not match the signature you provided. Check your "
         "key and signing method.";
}
std::string SHA256Mismatch::Message() const { return "sha256 computed does not match with what is expected"; }

std::string UnsupportedDelimiter::Message() const {
  return fmt::format("delimiter '{}' is not supported. Only '/' is supported", Delimiter);
}
std::string InvalidUploadIDKeyCombination::Message() const {
  return fmt::format("Invalid combination of uploadID marker '{}' and marker '{}'", UploadIDMarker, KeyMarker);
}
std::string InvalidMarkerPrefixCombination::Message() const {
  return fmt::format("Invalid combination of marker '{}' and prefix '{}'", Marker, Prefix);
}
// Begin 100, end 199 and size 50 read as "bytes 100-199/50".
std::string InvalidRange::Message() const {
  return fmt::format("The requested range \"bytes {}-{}/{}\" is not satisfiable.", OffsetBegin, OffsetEnd,
                     ResourceSize);
}
std::string OperationTimedOut::Message() const { return "Operation timed out: " + Path; }
std::string MalformedUploadID::Message() const { return "Malformed upload id " + UploadID; }
std::string InvalidUploadID::Message() const { return "Invalid upload id " + UploadID; }
std::string InvalidPart::Message() const {
  return fmt::format("Specified part could not be found. PartNumber {}, Expected {}, got {}", PartNumber, ExpETag,
                     GotETag);
}
std::string PartTooSmall::Message() const { return fmt::format("Part size for {} should be at least 5MB", PartNumber); }
std::string InvalidRegion::Message() const { return fmt::format("Region '{}' is invalid", Region); }
std::string InvalidMaxKeys::Message() const {
  return fmt::format("Request parameter 'MaxKeys={}' is invalid", MaxKeys);
}
std::string PartialDelete::Message() const {
  return fmt::format("Buckets/objects partially deleted, {} buckets and {} objects deleted", BucketsDeleted,
                     ObjectsDeleted);
}
std::string BadDigest::Message() const {
  return "Bad digest: Expected " + ExpectedMD5 + " is not valid with what we calculated " + CalculatedMD5;
}

// The rules compare err itself, without unwrapping it, so a storage error wrapped in another comes
// back as it was.
Error toObjectErr(const Error& err, std::span<const std::string_view> params) {
  if (!err) return err;
  const size_t n = params.size();
  // Call these only after n has been checked, as indexing past the end of a span is undefined.
  // They copy because params are views, and the record may outlive the strings behind them.
  auto bucket = [&] { return std::string(params[0]); };
  auto object = [&] { return std::string(params[1]); };
  // The three volume rules fill Bucket only, even when an object name is given: errVolumeNotFound
  // with "b" and "o" gives a BucketNotFound with Bucket "b" and an empty Object.
  if (err == errVolumeNotFound && n >= 1) return BucketNotFound{.Bucket = bucket()};
  if (err == errVolumeNotEmpty && n >= 1) return BucketNotEmpty{.Bucket = bucket()};
  if (err == errVolumeExists && n >= 1) return BucketExists{.Bucket = bucket()};
  if (err == errDiskFull) return StorageFull{};
  // With a bucket alone these rules are skipped: errFileNotFound with "b" stays errFileNotFound,
  // and becomes ObjectNotFound only when an object name is passed too.
  if (n >= 2) {
    if (err == errFileAccessDenied) return PrefixAccessDenied{bucket(), object()};
    if (err == errFileParentIsFile) return ParentIsObject{bucket(), object()};
    if (err == errIsNotRegular) return ObjectExistsAsDirectory{bucket(), object()};
    if (err == errFileNotFound) return ObjectNotFound{bucket(), object()};
    if (err == errFileNameTooLong) return ObjectNameInvalid{bucket(), object()};
    if (err == errDataTooLarge) return ObjectTooLarge{bucket(), object()};
    if (err == errDataTooSmall) return ObjectTooSmall{bucket(), object()};
  }
  if (err == io::ErrUnexpectedEOF) return IncompleteBody{};
  return err;
}

Error toObjectErr(const Error& err, std::string_view bucket) {
  const std::string_view params[] = {bucket};
  return toObjectErr(err, params);
}

Error toObjectErr(const Error& err, std::string_view bucket, std::string_view object) {
  // Two names are counted even when object is empty, so errFileNotFound then gives an
  // ObjectNotFound with an empty Object.
  const std::string_view params[] = {bucket, object};
  return toObjectErr(err, params);
}

namespace {

// A record made twice from equal fields gives two nodes; treat them as one
// value when they are records of the same type with equal fields. Fixed
// values are only ever equal to themselves.
bool identical(const Error& a, const Error& b) {
  if (a == b) return true;
  // The node comparison below dereferences both sides, so it needs two present errors; an empty
  // error never matches a present one.
  if (!a || !b) return false;
  return a.node()->SameRecord(*b.node());
}

}  // namespace

bool IsErr(const Error& err, std::span<const Error> errs) {
  for (const Error& e : errs) {
    if (identical(err, e)) return true;
  }
  return false;
}

bool IsErr(const Error& err, std::initializer_list<Error> errs) {
  // The list's backing array lives at least until this call returns, so the span over it stays
  // valid throughout the search.
  return IsErr(err, std::span<const Error>(errs.begin(), errs.size()));
}

bool isErrIgnored(const Error& err, std::span<const Error> ignoredErrs) { return IsErr(err, ignoredErrs); }

}  // namespace vorerero::cmd
