/*
 * Prepares an upload's body for the write and explains its failure afterwards. openUploadBody
 * settles the declared checksum, picks a plain or chunk-decoding reader by the request's form and
 * wraps it in a failureRecorder; newVerifyingReader then puts the digest checks on top. If the
 * write fails, uploadFailure consults the recorder first, so the uploadBody must be kept until the
 * reply is chosen.
 */
#include "cmd/s3api/upload_body.h"

#include "cmd/auth/signature_v4_utils.h"
#include "cmd/auth/text.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/parse_int.h"

namespace vorerero::cmd {

namespace {

// A single shared value, so that uploadFailure can recognize with errors::Is what the trailer
// check returned.
const Error errInvalidChecksum = errors::New("x-amz-checksum value is not valid");

// The headers x-amz-checksum-* that are no checksum value.
bool isChecksumValueHeader(std::string_view canonical) {
  // The comparison is case-sensitive, so callers pass the name through CanonicalHeaderKey first.
  return canonical.starts_with("X-Amz-Checksum-") && canonical != "X-Amz-Checksum-Algorithm" &&
         canonical != "X-Amz-Checksum-Type" && canonical != "X-Amz-Checksum-Mode";
}

// The checksum asked of the upload and where its value comes from: the one
// x-amz-checksum-<algorithm> header, or the trailer x-amz-trailer announces
// in a trailer form. An announced algorithm (x-amz-sdk-checksum-algorithm)
// alone asks for nothing.
APIErrorCode declareChecksum(const http::Request& r, chunkedForm form, uploadBody& out, std::string& trailer) {
  std::optional<hash::ChecksumAlgorithm> fromHeader;
  std::string value;
  for (const auto& [name, values] : r.Header) {
    std::string canonical = http::CanonicalHeaderKey(name);
    if (!isChecksumValueHeader(canonical)) continue;
    auto alg =
        hash::ChecksumAlgorithmNamed(std::string_view(canonical).substr(std::string_view("X-Amz-Checksum-").size()));
    // Refuses an unknown algorithm, a second checksum header and a repeated one: a CRC32 header
    // beside a SHA256 header fails on whichever comes second.
    if (!alg || fromHeader || values.size() != 1) return ErrInvalidChecksum;
    fromHeader = alg;
    value = values.front();
  }
  if (std::string announced = http::HeaderGet(r.Header, "X-Amz-Sdk-Checksum-Algorithm"); !announced.empty()) {
    auto alg = hash::ChecksumAlgorithmNamed(announced);
    // The announced algorithm must be known, and must agree with the checksum header when there is
    // one.
    if (!alg || (fromHeader && *fromHeader != *alg)) return ErrInvalidChecksum;
  }
  const bool trailerForm = form == chunkedForm::signedChunksTrailer || form == chunkedForm::unsignedChunksTrailer;
  const std::string announcedTrailer = authtext::lower(authtext::trimSpace(http::HeaderGet(r.Header, "X-Amz-Trailer")));
  // Outside the trailer forms x-amz-trailer is ignored, and a trailer form that announces none can
  // still use a checksum header.
  if (trailerForm && !announcedTrailer.empty()) {
    std::optional<hash::ChecksumAlgorithm> alg;
    if (announcedTrailer.starts_with("x-amz-checksum-")) {
      // 15 is the length of "x-amz-checksum-", so the rest is the algorithm's name.
      alg = hash::ChecksumAlgorithmNamed(std::string_view(announcedTrailer).substr(15));
    }
    // Only a checksum may trail, and only one value may be declared.
    if (!alg || fromHeader) return ErrMalformedTrailer;
    // Only the name and algorithm are known yet; openUploadBody supplies declaredChecksum once the
    // chunked reader exists.
    trailer = announcedTrailer;
    out.checksum = alg;
    return ErrNone;
  }
  if (!fromHeader) return ErrNone;
  // Decoding here refuses a malformed header value before any of the body is read.
  std::optional<std::string> raw = hash::DecodeChecksum(*fromHeader, value);
  if (!raw) return ErrInvalidChecksum;
  out.checksum = fromHeader;
  // Wrapped in a function so that a header value and a trailer value, known only later, are asked
  // for in the same way.
  out.declaredChecksum = [raw = std::move(*raw)]() -> Result<std::string> { return raw; };
  return ErrNone;
}

}  // namespace

// Looks at names only: an unknown algorithm counts too, but a header with an empty value list does
// not.
bool hasChecksumValueHeader(const http::Header& h) {
  for (const auto& [name, values] : h) {
    if (isChecksumValueHeader(http::CanonicalHeaderKey(name)) && !values.empty()) return true;
  }
  return false;
}

APIErrorCode checkMultipartChecksum(const http::Request& r) {
  const std::string alg = http::HeaderGet(r.Header, "X-Amz-Checksum-Algorithm");
  if (!alg.empty() && !hash::ChecksumAlgorithmNamed(alg)) return ErrInvalidChecksum;
  const std::string type = authtext::lower(http::HeaderGet(r.Header, "X-Amz-Checksum-Type"));
  // Composite is accepted and is also what an absent type amounts to; full_object is a known type
  // answered as not implemented, and other values are invalid.
  if (type.empty() || type == "composite") return ErrNone;
  return type == "full_object" ? ErrNotImplemented : ErrInvalidChecksum;
}

uploadBody openUploadBody(http::Request& r, AuthType authType) {
  uploadBody out;
  const chunkedForm form = getChunkedForm(r);
  std::string trailer;
  if (APIErrorCode code = declareChecksum(r, form, out, trailer); code != ErrNone) return {.code = code};
  std::unique_ptr<s3ChunkedReader> chunked;
  switch (form) {
    case chunkedForm::signedChunks:
    case chunkedForm::signedChunksTrailer: {
      chunkedReaderResult signedReader = newSignV4ChunkedReader(r, trailer);
      if (signedReader.code != ErrNone) return {.code = signedReader.code};
      chunked = std::move(signedReader.reader);
      break;
    }
    case chunkedForm::unsignedChunksTrailer:
      chunked = newUnsignedChunkedReader(r, trailer);
      break;
    case chunkedForm::none:
      // sha256Hex is filled only for a signed or presigned plain body whose hash is not to be
      // skipped.
      if ((authType == authTypePresigned || authType == authTypeSigned) && !skipContentSha256Cksum(r)) {
        out.sha256Hex = getContentSha256Cksum(r, "s3");
      }
      // A request without a body reads as an empty one, so the reader is never null on success.
      out.reader = std::make_shared<failureRecorder>(r.Body ? r.Body : std::make_shared<io::StringReader>(""));
      return out;
  }
  if (!trailer.empty()) {
    // Trailers follow the last chunk, so this must be called only after the body is read to its
    // end. The raw pointer is taken before chunked is moved below and stays valid while out.reader
    // lives; a non-empty trailer implies that out.checksum is set.
    out.declaredChecksum = [reader = chunked.get(), trailer, alg = *out.checksum]() -> Result<std::string> {
      auto it = reader->Trailers().find(trailer);
      if (it == reader->Trailers().end()) return Unexpected(errMalformedTrailer);
      std::optional<std::string> raw = hash::DecodeChecksum(alg, it->second);
      if (!raw) return Unexpected(errInvalidChecksum);
      return *std::move(raw);
    };
  }
  out.reader = std::make_shared<failureRecorder>(std::move(chunked));
  return out;
}

// The returned reader draws from *body.reader, so body must outlive it.
Result<std::unique_ptr<hash::Reader>> newVerifyingReader(const uploadBody& body, int64_t size,
                                                         std::string_view md5Hex) {
  VORERERO_TRY(auto reader, hash::Reader::New(*body.reader, size, md5Hex, body.sha256Hex, size));
  if (body.checksum) reader->ExpectChecksum(*body.checksum, body.declaredChecksum);
  return reader;
}

Result<size_t> failureRecorder::Read(std::span<char> buf) {
  Result<size_t> n = src_->Read(buf);
  // Keeps the first failure only, since later reads may fail merely as a consequence of it.
  if (!n && !failure_) failure_ = n.error();
  return n;
}

APIError uploadFailure(const uploadBody& body, const Error& err) {
  // The layers below may wrap what the body's readers said: theirs decides.
  const Error& cause = body.reader && body.reader->Failure() ? body.reader->Failure() : err;
  // Built by hand rather than from a code, so that the reply carries the mismatch's own message.
  if (const auto* m = errors::As<hash::ChecksumMismatch>(cause)) return {"BadDigest", m->Message(), 400};
  if (errors::Is(cause, errInvalidChecksum)) return getAPIError(ErrInvalidChecksum);
  // A body that ended before its length (or its final chunk) is short.
  if (errors::Is(cause, io::ErrUnexpectedEOF)) return getAPIError(ErrIncompleteBody);
  return getAPIError(toAPIErrorCode(Context::Background(), cause));
}

// Gives the payload's length without chunk framing; -1 means unknown, which the caller has to
// refuse. A chunked request with a decoded length of "1024" gives 1024, while "-5" or a repeated
// header is an error.
uploadLength uploadSize(const http::Request& r) {
  if (getChunkedForm(r) == chunkedForm::none) return {.size = r.ContentLength};
  auto it = r.Header.find("X-Amz-Decoded-Content-Length");
  if (it == r.Header.end() || it->second.empty()) return {.size = -1};
  std::optional<int64_t> n = parseInt64(it->second.front());
  if (!n || *n < 0 || it->second.size() != 1) return {.code = ErrInvalidDecodedContentLength};
  return {.size = *n};
}

// Removes aws-chunked from the stored encoding and keeps the other codings in order: "aws-chunked,
// gzip" becomes "gzip", and "aws-chunked" alone drops the entry.
void dropChunkedCoding(const http::Request& r, Metadata& m) {
  if (getChunkedForm(r) == chunkedForm::none) return;
  auto it = m.find("content-encoding");
  if (it == m.end()) return;
  std::string kept;
  for (auto coding : authtext::split(it->second, ',')) {
    std::string_view c = authtext::trimSpace(coding);
    if (c.empty() || authtext::lower(c) == "aws-chunked") continue;
    if (!kept.empty()) kept += ",";
    kept += c;
  }
  if (kept.empty()) {
    m.erase(it);
  } else {
    it->second = std::move(kept);
  }
}

}  // namespace vorerero::cmd
