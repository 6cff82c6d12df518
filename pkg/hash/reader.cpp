/*
 * Passes a source's bytes through running hashes and holds back the verdict until the stream ends.
 * New decodes the declared digests, Read hashes what the source gives and counts remaining_ down,
 * and the end is met either at the declared size (verifyAtDeclaredEnd) or on a read of nothing
 * (finish). Both lead to Verify unless the length is wrong. The outcome stays in lengthErr_ and
 * checksumErr_, or is worked out again from the hashes, so a further read can report it.
 */
#include "pkg/hash/reader.h"

#include <algorithm>

#include "pkg/base/encoding.h"

namespace vorerero::hash {

Result<std::unique_ptr<Reader>> Reader::New(io::Reader& src, int64_t size, std::string_view md5Hex,
                                            std::string_view sha256Hex, int64_t actualSize) {
  if (dynamic_cast<Reader*>(&src) != nullptr) return Unexpected(ErrNestedReader);
  // Decoding to raw bytes lets either case of hex match. SHA-256 goes first, so two malformed
  // digests give SHA256Mismatch.
  auto sha256sum = encoding::HexDecode(sha256Hex);
  if (!sha256sum) return Unexpected(SHA256Mismatch{});
  auto md5sum = encoding::HexDecode(md5Hex);
  if (!md5sum) return Unexpected(BadDigest{});
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Reader>(new Reader(src, size, actualSize, std::move(*md5sum), std::move(*sha256sum)));
}

Reader::Reader(io::Reader& src, int64_t size, int64_t actualSize, std::string md5sum, std::string sha256sum)
    : src_(&src),
      size_(size),
      actualSize_(actualSize),
      md5sum_(std::move(md5sum)),
      sha256sum_(std::move(sha256sum)),
      md5Hash_(digest::Algorithm::kMD5),
      remaining_(size) {
  if (!sha256sum_.empty()) sha256Hash_.emplace(digest::Algorithm::kSHA256);
}

Result<size_t> Reader::Read(std::span<char> buf) {
  // A zero count from the source is taken as its end, so an empty buffer must not reach it.
  if (buf.empty()) return 0;
  if (!sourceDone_) {
    bool bounded = size_ >= 0;
    if (bounded && remaining_ == 0) {
      // The declared bytes are all in; one more byte from the source means
      // the body is longer than declared.
      char probe;
      auto extra = src_->Read(std::span<char>(&probe, 1));
      if (!extra) return extra;
      // Kept rather than returned, so finish gives the same error on each later read.
      if (*extra > 0) lengthErr_ = ErrTooMuchData;
      sourceDone_ = true;
    } else {
      // Caps the read so no byte past the declared size is hashed: with 2 remaining and room for
      // 5, it asks for 2.
      if (bounded) buf = buf.first(static_cast<size_t>(std::min<int64_t>(remaining_, buf.size())));
      auto n = src_->Read(buf);
      if (!n) return n;
      if (*n > 0) {
        std::string_view data(buf.data(), *n);
        md5Hash_.Update(data);
        if (sha256Hash_) sha256Hash_->Update(data);
        if (checksum_) checksum_->Update(data);
        if (bounded) remaining_ -= static_cast<int64_t>(*n);
        if (bounded && remaining_ == 0) {
          if (Error err = verifyAtDeclaredEnd(); err) return Unexpected(err);
        }
        return n;
      }
      if (bounded) lengthErr_ = io::ErrUnexpectedEOF;
      sourceDone_ = true;
    }
  }
  if (Error err = finish(); err) return Unexpected(err);
  return 0;
}

void Reader::ExpectChecksum(ChecksumAlgorithm a, std::function<Result<std::string>()> declared) {
  checksum_.emplace(a);
  declaredChecksum_ = std::move(declared);
}

std::optional<std::pair<ChecksumAlgorithm, std::string>> Reader::ChecksumCurrent() const {
  if (!checksum_) return std::nullopt;
  return std::pair(checksum_->Algorithm(), checksum_->Sum());
}

Error Reader::verifyAtDeclaredEnd() {
  if (md5sum_.empty() && sha256sum_.empty() && !checksum_) return {};
  // With digests alone the source is not probed here; a later Read finds surplus bytes.
  if (!checksum_) return Verify();
  // A checksum may trail the data: the source is read to its end first,
  // which also tells whether it holds more than declared.
  char probe;
  auto extra = src_->Read(std::span<char>(&probe, 1));
  if (!extra) return extra.error();
  if (*extra > 0) lengthErr_ = ErrTooMuchData;
  sourceDone_ = true;
  return finish();
}

Error Reader::finish() {
  // Length comes first, since a short body would usually fail its digest too and hide the cause.
  if (lengthErr_) return lengthErr_;
  if (checksum_ && declaredChecksum_) {
    Result<std::string> want = declaredChecksum_();
    // Cleared so the value is asked for once; checksumErr_ keeps the verdict for later calls.
    declaredChecksum_ = nullptr;
    if (!want) {
      checksumErr_ = want.error();
    } else if (*want != checksum_->Sum()) {
      checksumErr_ = ChecksumMismatch{.Algorithm = std::string(Name(checksum_->Algorithm()))};
    }
  }
  return Verify();
}

Error Reader::Verify() const {
  if (checksumErr_) return checksumErr_;
  if (sha256Hash_ && !sha256sum_.empty()) {
    std::string sum = sha256Hash_->Sum();
    if (sum != sha256sum_) {
      return SHA256Mismatch{.ExpectedSHA256 = encoding::HexEncode(sha256sum_),
                            .CalculatedSHA256 = encoding::HexEncode(sum)};
    }
  }
  if (!md5sum_.empty()) {
    std::string sum = md5Hash_.Sum();
    if (sum != md5sum_) {
      return BadDigest{.ExpectedMD5 = encoding::HexEncode(md5sum_), .CalculatedMD5 = encoding::HexEncode(sum)};
    }
  }
  return {};
}

std::string Reader::MD5HexString() const { return encoding::HexEncode(md5sum_); }
std::string Reader::SHA256HexString() const { return encoding::HexEncode(sha256sum_); }
std::string Reader::MD5Base64String() const { return encoding::Base64Encode(md5sum_); }

}  // namespace vorerero::hash
