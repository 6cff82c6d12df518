#include "cmd/auth/streaming_signature_v4.h"

#include <cstring>

#include "cmd/auth/credential_context.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/auth/signature_v4_utils.h"
#include "cmd/auth/text.h"
#include "cmd/errors/api_error_values.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd {

namespace {

constexpr std::string_view chunkSignaturePrefix = ";chunk-signature=";
constexpr std::string_view trailerSignatureName = "x-amz-trailer-signature";

bool isStreamingSignedMode(std::string_view mode) {
  return mode == streamingContentSHA256 || mode == streamingContentSHA256Trailer;
}

std::string chainedSignature(const auth::Credentials& cred, std::string_view algorithm, std::string_view previous,
                             std::string_view region, timePoint date, std::string_view tail) {
  std::string stringToSign(algorithm);
  stringToSign += '\n';
  stringToSign += formatISO8601(date);
  stringToSign += '\n';
  stringToSign += getScope(date, region);
  stringToSign += '\n';
  stringToSign += previous;
  stringToSign += '\n';
  stringToSign += tail;
  return getSignature(getSigningKey(cred.SecretKey, date, region, "s3"), stringToSign);
}

}  // namespace

std::string String(chunkState s) {
  switch (s) {
    case readChunkHeader:
      return "readChunkHeader";
    case readChunkTrailer:
      return "readChunkTrailer";
    case readChunk:
      return "readChunk";
    case verifyChunk:
      return "verifyChunk";
    case eofChunk:
      return "eofChunk";
  }
  return "";
}

seedSignature calculateSeedSignature(const http::Request& r) {
  auto sv = parseSignV4(http::HeaderGet(r.Header, "Authorization"), "", "s3");
  if (sv.code != ErrNone) return {.code = sv.code};
  const std::string mode = http::HeaderGet(r.Header, "X-Amz-Content-Sha256");
  if (!isStreamingSignedMode(mode)) return {.code = ErrContentSHA256Mismatch};
  auto extracted = extractSignedHeaders(sv.value.SignedHeaders, r);
  if (extracted.code != ErrNone) return {.code = extracted.code};
  auto key = checkKeyValid(sv.value.Credential.accessKey, r);
  if (key.code != ErrNone) return {.code = key.code};
  std::string date = http::HeaderGet(r.Header, "X-Amz-Date");
  if (date.empty()) date = http::HeaderGet(r.Header, "Date");
  if (date.empty()) return {.code = ErrMissingDateHeader};
  auto t = parseISO8601(date);
  if (!t) return {.code = ErrMalformedDate};

  const auto& scope = sv.value.Credential.scope;
  std::string canonical =
      getCanonicalRequest(extracted.headers, mode, encodeQueryValues(r.URL.Query()), r.URL.Path, r.Method);
  std::string stringToSign = getStringToSign(canonical, *t, sv.value.Credential.getScope());
  std::string signingKey = getSigningKey(key.cred.SecretKey, scope.date, scope.region, "s3");
  std::string signature = getSignature(signingKey, stringToSign);
  if (!compareSignatureV4(signature, sv.value.Signature)) return {.code = ErrSignatureDoesNotMatch};
  return {.cred = std::move(key.cred), .signature = std::move(signature), .region = scope.region, .date = *t};
}

std::string getChunkSignature(const auth::Credentials& cred, std::string_view seedSignature, std::string_view region,
                              timePoint date, std::string_view hashedChunk) {
  std::string tail(emptySHA256);
  tail += '\n';
  tail += hashedChunk;
  return chainedSignature(cred, "AWS4-HMAC-SHA256-PAYLOAD", seedSignature, region, date, tail);
}

std::string getTrailerSignature(const auth::Credentials& cred, std::string_view previousSignature,
                                std::string_view region, timePoint date, std::string_view canonicalTrailer) {
  return chainedSignature(cred, "AWS4-HMAC-SHA256-TRAILER", previousSignature, region, date,
                          encoding::HexEncode(digest::SHA256(canonicalTrailer)));
}

chunkedReaderResult newSignV4ChunkedReader(const http::Request& r, std::string trailer) {
  seedSignature seed = calculateSeedSignature(r);
  if (seed.code != ErrNone) return {.code = seed.code};
  auto body = r.Body ? r.Body : std::make_shared<io::StringReader>("");
  return {.reader = std::make_unique<s3ChunkedReader>(std::move(body), std::move(seed), std::move(trailer))};
}

std::unique_ptr<s3ChunkedReader> newUnsignedChunkedReader(const http::Request& r, std::string trailer) {
  auto body = r.Body ? r.Body : std::make_shared<io::StringReader>("");
  return std::make_unique<s3ChunkedReader>(std::move(body), std::nullopt, std::move(trailer));
}

s3ChunkedReader::s3ChunkedReader(std::shared_ptr<io::Reader> body, std::optional<seedSignature> seed,
                                 std::string trailer)
    : body_(std::move(body)), signed_(seed.has_value()), trailer_(std::move(trailer)) {
  if (seed) {
    cred_ = std::move(seed->cred);
    seedSignature_ = std::move(seed->signature);
    seedDate_ = seed->date;
    region_ = std::move(seed->region);
  }
}

Error s3ChunkedReader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_->data(), buf_->data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (bodyDone_) return bodyErr_ ? bodyErr_ : io::ErrUnexpectedEOF;
  auto n = body_->Read(std::span<char>(buf_->data() + end_, buf_->size() - end_));
  if (!n) {
    bodyDone_ = true;
    bodyErr_ = n.error();
    return bodyErr_;
  }
  if (*n == 0) {
    bodyDone_ = true;
    return io::ErrUnexpectedEOF;
  }
  end_ += *n;
  return {};
}

Result<std::string> s3ChunkedReader::readChunkLine() {
  for (;;) {
    std::string_view have(buf_->data() + begin_, end_ - begin_);
    if (size_t nl = have.find('\n'); nl != std::string_view::npos) {
      if (nl + 1 >= buf_->size()) return Unexpected(errLineTooLong);
      std::string line(have.substr(0, nl + 1));
      begin_ += nl + 1;
      return line;
    }
    if (have.size() >= buf_->size()) return Unexpected(errLineTooLong);
    VORERERO_RETURN_IF_ERROR(fill());
  }
}

Error s3ChunkedReader::readCRLF() {
  while (end_ - begin_ < 2) {
    if (begin_ < end_ && (*buf_)[begin_] != '\r') return errMalformedEncoding;
    // A body that ends here is short, not malformed.
    if (Error e = fill()) return e == io::ErrUnexpectedEOF ? e : errMalformedEncoding;
  }
  bool ok = (*buf_)[begin_] == '\r' && (*buf_)[begin_ + 1] == '\n';
  begin_ += 2;
  return ok ? Error{} : errMalformedEncoding;
}

std::pair<std::string, std::string> parseS3ChunkExtension(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  size_t at = line.find(chunkSignaturePrefix);
  if (at == std::string_view::npos) return {std::string(line), ""};
  return {std::string(line.substr(0, at)), std::string(line.substr(at + chunkSignaturePrefix.size()))};
}

Result<uint64_t> parseHexUint(std::string_view v) {
  uint64_t n = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return Unexpected(errInvalidChunkByte);
    }
    if (i == 16) return Unexpected(errChunkTooLarge);
    n = n << 4 | d;
  }
  return n;
}

Error s3ChunkedReader::readS3ChunkHeader() {
  VORERERO_TRY(auto line, readChunkLine());
  if (!line.ends_with("\r\n")) return errMalformedEncoding;
  auto [size, signature] = parseS3ChunkExtension(line);
  // Unsigned chunks may carry extensions of their own; they mean nothing here.
  if (!signed_) size = size.substr(0, size.find(';'));
  if (size.empty()) return errInvalidChunkByte;
  VORERERO_TRY(n_, parseHexUint(size));
  chunkSignature_ = std::move(signature);
  return {};
}

Error s3ChunkedReader::readTrailers() {
  std::string canonical;
  std::string signature;
  for (size_t lines = 0;; ++lines) {
    Result<std::string> line = readChunkLine();
    if (!line) return line.error() == io::ErrUnexpectedEOF ? line.error() : errMalformedTrailer;
    if (!line->ends_with("\r\n")) return errMalformedTrailer;
    std::string_view text = std::string_view(*line).substr(0, line->size() - 2);
    if (text.empty()) break;
    if (lines == maxTrailerLines) return errMalformedTrailer;
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return errMalformedTrailer;
    std::string name = authtext::lower(authtext::trimSpace(text.substr(0, colon)));
    std::string value(authtext::trimSpace(text.substr(colon + 1)));
    if (signed_ && name == trailerSignatureName) {
      if (!signature.empty()) return errMalformedTrailer;
      signature = std::move(value);
      continue;
    }
    // Only the header the request announced may follow the data: anything
    // else would go unverified.
    if (name != trailer_ || trailers_.contains(name)) return errMalformedTrailer;
    canonical += name + ":" + value + "\n";
    trailers_.emplace(std::move(name), std::move(value));
  }
  if (!trailers_.contains(trailer_)) return errMalformedTrailer;
  if (signed_) {
    std::string expected = getTrailerSignature(cred_, seedSignature_, region_, seedDate_, canonical);
    if (!compareSignatureV4(expected, signature)) return errSignatureMismatch;
  }
  return {};
}

Error s3ChunkedReader::expectEnd() {
  if (begin_ != end_) return errMalformedEncoding;
  Error e = fill();
  if (e == io::ErrUnexpectedEOF) return {};
  return e ? e : errMalformedEncoding;
}

Result<size_t> s3ChunkedReader::Read(std::span<char> buf) {
  if (err_) return Unexpected(err_);
  size_t delivered = 0;
  for (;;) {
    if (state_ == eofChunk) return delivered;
    if (state_ == readChunk && delivered == buf.size()) return delivered;
    if (Error e = step(buf, delivered)) {
      err_ = e;
      return Unexpected(e);
    }
  }
}

Error s3ChunkedReader::step(std::span<char> buf, size_t& delivered) {
  switch (state_) {
    case readChunkHeader:
      VORERERO_RETURN_IF_ERROR(readS3ChunkHeader());
      lastChunk_ = n_ == 0;
      // The trailer forms' final chunk is followed by the trailing
      // headers rather than by an empty line.
      state_ = n_ > 0 ? readChunk : (trailer_.empty() ? readChunkTrailer : verifyChunk);
      return {};
    case readChunk: {
      if (begin_ == end_) VORERERO_RETURN_IF_ERROR(fill());
      size_t take = std::min<uint64_t>({buf.size() - delivered, n_, end_ - begin_});
      std::memcpy(buf.data() + delivered, buf_->data() + begin_, take);
      if (signed_) chunkSHA256Writer_.Update(std::string_view(buf_->data() + begin_, take));
      begin_ += take;
      delivered += take;
      n_ -= take;
      if (n_ == 0) state_ = readChunkTrailer;
      return {};
    }
    case readChunkTrailer:
      VORERERO_RETURN_IF_ERROR(readCRLF());
      state_ = verifyChunk;
      return {};
    case verifyChunk: {
      if (signed_) {
        std::string expected =
            getChunkSignature(cred_, seedSignature_, region_, seedDate_, encoding::HexEncode(chunkSHA256Writer_.Sum()));
        if (!compareSignatureV4(expected, chunkSignature_)) return errSignatureMismatch;
        seedSignature_ = std::move(expected);
        chunkSHA256Writer_.Reset();
      }
      if (!lastChunk_) {
        state_ = readChunkHeader;
        return {};
      }
      if (!trailer_.empty()) VORERERO_RETURN_IF_ERROR(readTrailers());
      VORERERO_RETURN_IF_ERROR(expectEnd());
      state_ = eofChunk;
      return {};
    }
    case eofChunk:
      return {};
  }
  return {};
}

}  // namespace vorerero::cmd
