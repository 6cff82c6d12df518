#include "cmd/s3api/upload_body.h"

#include "cmd/auth/signature_v4_utils.h"
#include "cmd/auth/streaming_signature_v4.h"
#include "cmd/parse_int.h"

namespace vorerero::cmd {

uploadBody openUploadBody(http::Request& r, AuthType authType) {
  uploadBody out;
  switch (authType) {
    case authTypeStreamingSigned: {
      chunkedReaderResult chunked = newSignV4ChunkedReader(r);
      if (chunked.code != ErrNone) return {.code = chunked.code};
      out.reader = std::move(chunked.reader);
      return out;
    }
    case authTypePresigned:
    case authTypeSigned:
      if (!skipContentSha256Cksum(r)) out.sha256Hex = getContentSha256Cksum(r, "s3");
      break;
    default:
      break;
  }
  out.reader = r.Body ? r.Body : std::make_shared<io::StringReader>("");
  return out;
}

Result<int64_t> uploadSize(const http::Request& r, AuthType authType) {
  if (authType != authTypeStreamingSigned) return r.ContentLength;
  const std::string decoded = http::HeaderGet(r.Header, "X-Amz-Decoded-Content-Length");
  std::optional<int64_t> n = parseInt64(decoded);
  if (!n || *n < 0) return Unexpected(errors::Errorf("invalid x-amz-decoded-content-length \"{}\"", decoded));
  return *n;
}

}  // namespace vorerero::cmd
