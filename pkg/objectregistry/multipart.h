// The registrations of a multipart upload and of its parts. Nothing is
// written until Commit, which takes the context it blocks under.
//
// Thread safety: one thread at a time per value.
#pragma once

#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/objectregistry/records.h"
#include "pkg/objectregistry/registry.h"

namespace vorerero::objectregistry {

class RegisterMultipartUploadTransaction {
 public:
  RegisterMultipartUploadTransaction(PgRegistry reg, MultipartUploadInfo upload)
      : reg(std::move(reg)), upload(std::move(upload)) {}

  const std::string& UploadID() const { return upload.UploadID; }
  // REQUIRES before Commit: the stored column may not be empty.
  void SetUpstreamUploadID(std::string id) { upload.UpstreamID = std::move(id); }
  // The attributes are present (an empty record) whatever the argument.
  void SetExtendedAttributes(const std::optional<ObjectExtAttrs>&) { upload.ExtendedAttrs = ObjectExtAttrs{}; }
  void SetSegmentConfig(const SegmentConfig& c) { upload.SegmentConfig = c; }
  // Inserts the upload in one statement.
  Error Commit(const Context& ctx);

 private:
  PgRegistry reg;
  MultipartUploadInfo upload;
};

class RegisterObjectPartTransaction {
 public:
  RegisterObjectPartTransaction(PgRegistry reg, conf::VirtualBucket bucket, std::string object,
                                MultipartUploadPart part)
      : reg(std::move(reg)), bucket(std::move(bucket)), object(std::move(object)), part(std::move(part)) {}

  const std::string& UploadID() const { return part.UploadID; }
  void SetPartSize(int64_t n) { part.Size = n; }
  void SetUpstreamPartSize(int64_t n) { part.UpstreamSize = n; }
  void SetPartETag(std::string etag) { part.ETag = std::move(etag); }
  void SetPartChecksum(std::string checksum) { part.Checksum = std::move(checksum); }
  void SetUpstreamPartETag(std::string etag) { part.UpstreamETag = std::move(etag); }
  // Writes the part, replacing an earlier upload of the same part number
  // (its time, sizes and ETags): one statement for a new part number; a
  // replaced one adds a transaction of two more. A part of an upload that is not
  // registered fails on the foreign key.
  Error Commit(const Context& ctx);
  // After a successful Commit: the upstream ETag of the upload this one
  // replaced, when it differs from this one's ("" for none). Of uploads of
  // one part number at once, each replaced ETag is reported by exactly one.
  const std::string& ReplacedUpstreamPartETag() const { return replacedUpstreamETag; }

 private:
  PgRegistry reg;
  conf::VirtualBucket bucket;
  std::string object;
  MultipartUploadPart part;
  std::string replacedUpstreamETag;
};

}  // namespace vorerero::objectregistry
