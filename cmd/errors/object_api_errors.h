// Typed errors of the object layer. Each is a plain record passed by value
// and recognised by its type (errors::As<T>), never by its text; Message()
// is for logs and replies only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::cmd {

// Records that name the bucket and the object of the failed operation.
#define VORERERO_BUCKET_OBJECT_ERROR(Name)                      \
  struct Name {                                                 \
    std::string Bucket;                                         \
    std::string Object;                                         \
    std::string Message() const;                                \
    friend bool operator==(const Name&, const Name&) = default; \
  }

VORERERO_BUCKET_OBJECT_ERROR(BucketNotFound);
VORERERO_BUCKET_OBJECT_ERROR(BucketAlreadyExists);
VORERERO_BUCKET_OBJECT_ERROR(BucketAlreadyOwnedByYou);
VORERERO_BUCKET_OBJECT_ERROR(BucketNotEmpty);
VORERERO_BUCKET_OBJECT_ERROR(BucketExists);
VORERERO_BUCKET_OBJECT_ERROR(BucketPolicyNotFound);
VORERERO_BUCKET_OBJECT_ERROR(BucketNameInvalid);
VORERERO_BUCKET_OBJECT_ERROR(BucketNameReserved);
VORERERO_BUCKET_OBJECT_ERROR(ObjectNotFound);
VORERERO_BUCKET_OBJECT_ERROR(ObjectAlreadyExists);
VORERERO_BUCKET_OBJECT_ERROR(ObjectExistsAsDirectory);
VORERERO_BUCKET_OBJECT_ERROR(ObjectNameInvalid);
// The upload ended before its declared size.
VORERERO_BUCKET_OBJECT_ERROR(IncompleteBody);
VORERERO_BUCKET_OBJECT_ERROR(PrefixAccessDenied);
VORERERO_BUCKET_OBJECT_ERROR(AccessDenied);
VORERERO_BUCKET_OBJECT_ERROR(AllAccessDisabled);
// A directory on the object's path is an object.
VORERERO_BUCKET_OBJECT_ERROR(ParentIsObject);
VORERERO_BUCKET_OBJECT_ERROR(ObjectTooLarge);
VORERERO_BUCKET_OBJECT_ERROR(ObjectTooSmall);

#undef VORERERO_BUCKET_OBJECT_ERROR

// Records with a fixed message and no fields.
#define VORERERO_FIXED_MESSAGE_ERROR(Name)                      \
  struct Name {                                                 \
    std::string Message() const;                                \
    friend bool operator==(const Name&, const Name&) = default; \
  }

VORERERO_FIXED_MESSAGE_ERROR(PartTooBig);
// The object's current ETag differs from the one the read expected.
VORERERO_FIXED_MESSAGE_ERROR(InvalidETag);
VORERERO_FIXED_MESSAGE_ERROR(NotImplemented);
VORERERO_FIXED_MESSAGE_ERROR(UnsupportedMetadata);
VORERERO_FIXED_MESSAGE_ERROR(BackendDown);
VORERERO_FIXED_MESSAGE_ERROR(PreConditionFailed);
VORERERO_FIXED_MESSAGE_ERROR(StorageFull);
VORERERO_FIXED_MESSAGE_ERROR(InsufficientReadQuorum);
VORERERO_FIXED_MESSAGE_ERROR(InsufficientWriteQuorum);
VORERERO_FIXED_MESSAGE_ERROR(PolicyNesting);
VORERERO_FIXED_MESSAGE_ERROR(SignatureDoesNotMatch);
// Not the verifying reader's hash::SHA256Mismatch: no mapping rule names it.
VORERERO_FIXED_MESSAGE_ERROR(SHA256Mismatch);

#undef VORERERO_FIXED_MESSAGE_ERROR

struct UnsupportedDelimiter {
  std::string Delimiter;
  std::string Message() const;
  friend bool operator==(const UnsupportedDelimiter&, const UnsupportedDelimiter&) = default;
};

struct InvalidUploadIDKeyCombination {
  std::string UploadIDMarker;
  std::string KeyMarker;
  std::string Message() const;
  friend bool operator==(const InvalidUploadIDKeyCombination&, const InvalidUploadIDKeyCombination&) = default;
};

struct InvalidMarkerPrefixCombination {
  std::string Marker;
  std::string Prefix;
  std::string Message() const;
  friend bool operator==(const InvalidMarkerPrefixCombination&, const InvalidMarkerPrefixCombination&) = default;
};

// A byte range that the object cannot satisfy.
struct InvalidRange {
  int64_t OffsetBegin = 0;
  int64_t OffsetEnd = 0;
  int64_t ResourceSize = 0;
  std::string Message() const;
  friend bool operator==(const InvalidRange&, const InvalidRange&) = default;
};

struct OperationTimedOut {
  std::string Path;
  std::string Message() const;
  friend bool operator==(const OperationTimedOut&, const OperationTimedOut&) = default;
};

struct MalformedUploadID {
  std::string UploadID;
  std::string Message() const;
  friend bool operator==(const MalformedUploadID&, const MalformedUploadID&) = default;
};

struct InvalidUploadID {
  std::string UploadID;
  std::string Message() const;
  friend bool operator==(const InvalidUploadID&, const InvalidUploadID&) = default;
};

struct InvalidPart {
  int64_t PartNumber = 0;
  std::string ExpETag;
  std::string GotETag;
  std::string Message() const;
  friend bool operator==(const InvalidPart&, const InvalidPart&) = default;
};

// The message names the part number, not the size.
struct PartTooSmall {
  int64_t PartSize = 0;
  int64_t PartNumber = 0;
  std::string PartETag;
  std::string Message() const;
  friend bool operator==(const PartTooSmall&, const PartTooSmall&) = default;
};

struct InvalidRegion {
  std::string Region;
  std::string Message() const;
  friend bool operator==(const InvalidRegion&, const InvalidRegion&) = default;
};

struct InvalidMaxKeys {
  int64_t MaxKeys = 0;
  std::string Message() const;
  friend bool operator==(const InvalidMaxKeys&, const InvalidMaxKeys&) = default;
};

struct PartialDelete {
  int64_t BucketsDeleted = 0;
  int64_t ObjectsDeleted = 0;
  std::string Message() const;
  friend bool operator==(const PartialDelete&, const PartialDelete&) = default;
};

// Not the verifying reader's hash::BadDigest: no mapping rule names it.
struct BadDigest {
  std::string ExpectedMD5;
  std::string CalculatedMD5;
  std::string Message() const;
  friend bool operator==(const BadDigest&, const BadDigest&) = default;
};

// Translates a storage error of the filesystem store into an object-layer
// record. params are the bucket and the object name (none, one or two; more
// are ignored); a rule that needs more parameters than given does not apply
// and err comes back unchanged, as it does when no rule applies.
Error toObjectErr(const Error& err, std::span<const std::string_view> params = {});
Error toObjectErr(const Error& err, std::string_view bucket);
Error toObjectErr(const Error& err, std::string_view bucket, std::string_view object);

// True when err is identical to one of errs: the very same value, or a typed
// record of the same type with equal fields.
bool IsErr(const Error& err, std::span<const Error> errs);
bool IsErr(const Error& err, std::initializer_list<Error> errs);
// The same test; the filesystem store's upload listing skips such errors.
bool isErrIgnored(const Error& err, std::span<const Error> ignoredErrs);

}  // namespace vorerero::cmd
