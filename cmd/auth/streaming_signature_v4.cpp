#include "cmd/auth/streaming_signature_v4.h"

#include <cstring>

#include "cmd/api_error_values.h"
#include "cmd/auth/credential_context.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/auth/signature_v4_utils.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd {

namespace {

const Error errInvalidChunkByte = errors::New("invalid byte in chunk length");
const Error errChunkTooLarge = errors::New("http chunk length too large");
constexpr std::string_view chunkSignaturePrefix = ";chunk-signature=";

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
  if (http::HeaderGet(r.Header, "X-Amz-Content-Sha256") != streamingContentSHA256) {
    return {.code = ErrContentSHA256Mismatch};
  }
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
  std::string canonical = getCanonicalRequest(extracted.headers, streamingContentSHA256,
                                              encodeQueryValues(r.URL.Query()), r.URL.Path, r.Method);
  std::string stringToSign = getStringToSign(canonical, *t, sv.value.Credential.getScope());
  std::string signingKey = getSigningKey(key.cred.SecretKey, scope.date, scope.region, "s3");
  std::string signature = getSignature(signingKey, stringToSign);
  if (!compareSignatureV4(signature, sv.value.Signature)) return {.code = ErrSignatureDoesNotMatch};
  return {.cred = std::move(key.cred), .signature = std::move(signature), .region = scope.region, .date = *t};
}

std::string getChunkSignature(const auth::Credentials& cred, std::string_view seedSignature, std::string_view region,
                              timePoint date, std::string_view hashedChunk) {
  std::string stringToSign = "AWS4-HMAC-SHA256-PAYLOAD\n";
  stringToSign += formatISO8601(date);
  stringToSign += '\n';
  stringToSign += getScope(date, region);
  stringToSign += '\n';
  stringToSign += seedSignature;
  stringToSign += '\n';
  stringToSign += emptySHA256;
  stringToSign += '\n';
  stringToSign += hashedChunk;
  return getSignature(getSigningKey(cred.SecretKey, date, region, "s3"), stringToSign);
}

chunkedReaderResult newSignV4ChunkedReader(const http::Request& r) {
  seedSignature seed = calculateSeedSignature(r);
  if (seed.code != ErrNone) return {.code = seed.code};
  auto body = r.Body ? r.Body : std::make_shared<io::StringReader>("");
  return {.reader = std::make_unique<s3ChunkedReader>(std::move(body), std::move(seed))};
}

s3ChunkedReader::s3ChunkedReader(std::shared_ptr<io::Reader> body, seedSignature seed)
    : body_(std::move(body)),
      cred_(std::move(seed.cred)),
      seedSignature_(std::move(seed.signature)),
      seedDate_(seed.date),
      region_(std::move(seed.region)) {}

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
    if (fill()) return errMalformedEncoding;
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
  auto [size, signature] = parseS3ChunkExtension(line);
  VORERERO_TRY(n_, parseHexUint(size));
  chunkSignature_ = std::move(signature);
  return {};
}

Result<size_t> s3ChunkedReader::Read(std::span<char> buf) {
  size_t delivered = 0;
  for (;;) {
    switch (state_) {
      case readChunkHeader:
        if (Error e = readS3ChunkHeader()) {
          err_ = e;
          return Unexpected(e);
        }
        if (n_ == 0) {
          lastChunk_ = true;
          state_ = readChunkTrailer;
        } else {
          state_ = readChunk;
        }
        break;
      case readChunk: {
        if (delivered == buf.size()) return delivered;
        if (begin_ == end_) {
          if (Error e = fill()) {
            err_ = e ? e : io::ErrUnexpectedEOF;
            return Unexpected(err_);
          }
        }
        size_t take = std::min<uint64_t>({buf.size() - delivered, n_, end_ - begin_});
        std::memcpy(buf.data() + delivered, buf_->data() + begin_, take);
        chunkSHA256Writer_.Update(std::string_view(buf_->data() + begin_, take));
        begin_ += take;
        delivered += take;
        n_ -= take;
        if (n_ == 0) state_ = readChunkTrailer;
        break;
      }
      case readChunkTrailer:
        if (Error e = readCRLF()) {
          err_ = e;
          return Unexpected(e);
        }
        state_ = verifyChunk;
        break;
      case verifyChunk: {
        std::string expected =
            getChunkSignature(cred_, seedSignature_, region_, seedDate_, encoding::HexEncode(chunkSHA256Writer_.Sum()));
        if (!compareSignatureV4(expected, chunkSignature_)) {
          err_ = errSignatureMismatch;
          return Unexpected(err_);
        }
        seedSignature_ = std::move(expected);
        chunkSHA256Writer_.Reset();
        state_ = lastChunk_ ? eofChunk : readChunkHeader;
        break;
      }
      case eofChunk:
        return delivered;
    }
  }
}

}  // namespace vorerero::cmd
