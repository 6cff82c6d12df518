// The XML request bodies of S3 (bucket creation, multipart completion,
// multi-object delete) and their decoder. Elements are matched by local
// name, whatever namespace the client uses; document type declarations are
// refused and no entity but XML's own is expanded; every body read is
// bounded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/errors/api_errors.h"
#include "cmd/object_info.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// The most bytes any XML request body may hold (also when none was
// declared): a thousand delete entries of the longest keys fit.
inline constexpr int64_t maxXMLRequestBody = 8 << 20;

// Root "CreateBucketConfiguration" (compared), child "LocationConstraint".
struct createBucketLocationConfiguration {
  std::string Location;
};

// "Part" children with "PartNumber", "ETag", "Size", "UpstreamSize" and at
// most one "Checksum<ALGORITHM>".
struct CompleteMultipartUpload {
  std::vector<CompletePart> Parts;
};

// "Quiet", then "Object" children with "Key" and "VersionId".
struct DeleteObjectsRequest {
  bool Quiet = false;
  std::vector<ObjectIdentifier> Objects;
};

// Root "VersioningConfiguration" (compared), child "Status"; XMLNS is the
// root's "xmlns" attribute. Also the reply's document.
struct versioningConfiguration {
  std::string XMLNS;
  std::string Status;
};

// At most sizeLimit bytes of body (a limit of 0 or less: to the end); a
// body longer than maxXMLRequestBody is refused.
Result<std::string> readXMLBody(io::Reader& body, int64_t sizeLimit);

// Decodes one document into v, reading at most sizeLimit bytes (a limit of
// 0 or less: to the end), never more than maxXMLRequestBody. Whatever
// encoding the declaration names, the bytes are read as UTF-8. v is only
// changed on success.
Error xmlDecoder(io::Reader& body, createBucketLocationConfiguration& v, int64_t sizeLimit);
Error xmlDecoder(io::Reader& body, CompleteMultipartUpload& v, int64_t sizeLimit);
Error xmlDecoder(io::Reader& body, DeleteObjectsRequest& v, int64_t sizeLimit);
Error xmlDecoder(io::Reader& body, versioningConfiguration& v, int64_t sizeLimit);

// The charset reader of the decoder: the bytes as they are.
inline Result<io::Reader*> nopCharsetConverter(const std::string& /*label*/, io::Reader* input) { return input; }

struct LocationConstraint {
  std::string location;
  APIErrorCode errCode = ErrNone;
};
// The location of a bucket-creation body: empty for an empty body or one
// without the element; MalformedXML for a body that does not decode when a
// length was declared.
LocationConstraint parseLocationConstraint(const http::Request& r);

}  // namespace vorerero::cmd
