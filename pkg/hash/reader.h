// hash::Reader: the verifying reader every uploaded byte passes through.
//
// It feeds the bytes it reads into a running MD5 (always) and SHA-256 (only
// when one was declared) and, at the end of the stream, compares them with
// the declared digests. A declared size bounds the stream and is enforced: a
// source that ends early fails with io::ErrUnexpectedEOF, one that holds more
// fails with ErrTooMuchData. Declared digests are compared by the read that
// reaches the declared size, so a consumer that reads exactly that much and
// stops still sees a mismatch (with no size, by the read that meets the
// end). That read fails and its bytes count as not delivered.
//
// Thread safety: none; one upload reads it at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/digest.h"
#include "pkg/base/io.h"
#include "pkg/hash/checksum.h"
#include "pkg/hash/errors.h"

namespace vorerero::hash {

class Reader final : public io::Reader {
 public:
  // size: declared length, negative when unknown. md5Hex/sha256Hex: the
  // declared digests in hex (either case), empty for none. actualSize: the
  // length before compression or encryption, negative when unknown.
  // REQUIRES: src outlives the reader. Fails with ErrNestedReader when src is
  // itself a Reader, with an empty SHA256Mismatch or BadDigest when a digest
  // is not valid hex.
  static Result<std::unique_ptr<Reader>> New(io::Reader& src, int64_t size, std::string_view md5Hex,
                                             std::string_view sha256Hex, int64_t actualSize);

  Result<size_t> Read(std::span<char> buf) override;

  // Also computes checksum a of the bytes. At the end of the stream the raw
  // value declared() gives must match, or the last read fails with
  // ChecksumMismatch (or with declared()'s error). declared is asked only
  // once the source has ended, so a value that follows the data (a trailer)
  // can be given.
  // REQUIRES: called before the first read.
  void ExpectChecksum(ChecksumAlgorithm a, std::function<Result<std::string>()> declared);
  // The expected checksum's algorithm and its raw value over the bytes read
  // so far; nothing when none is expected.
  std::optional<std::pair<ChecksumAlgorithm, std::string>> ChecksumCurrent() const;

  // Compares the digests so far with the declared ones, SHA-256 first, and
  // gives the checksum's verdict once the end was met. Does not look at the
  // length.
  Error Verify() const;

  int64_t Size() const { return size_; }
  int64_t ActualSize() const { return actualSize_; }
  // The declared digests as raw bytes (empty when none was declared).
  const std::string& MD5() const { return md5sum_; }
  const std::string& SHA256() const { return sha256sum_; }
  // Raw MD5 of the bytes read so far.
  std::string MD5Current() const { return md5Hash_.Sum(); }
  std::string MD5HexString() const;
  std::string SHA256HexString() const;
  std::string MD5Base64String() const;

  io::Reader& Src() const { return *src_; }
  // Replaces the source; digests, declared values and the bytes still
  // expected are kept. REQUIRES: src outlives the reader.
  void SetSrc(io::Reader& src) { src_ = &src; }

 private:
  Reader(io::Reader& src, int64_t size, int64_t actualSize, std::string md5sum, std::string sha256sum);
  // At the end of the source: the length checks, then Verify.
  Error finish();
  // Once the declared size is read: the verdict on what was declared.
  Error verifyAtDeclaredEnd();

  io::Reader* src_;
  int64_t size_;
  int64_t actualSize_;
  std::string md5sum_;
  std::string sha256sum_;
  digest::Hasher md5Hash_;
  std::optional<digest::Hasher> sha256Hash_;
  std::optional<Checksummer> checksum_;
  std::function<Result<std::string>()> declaredChecksum_;
  Error checksumErr_;
  int64_t remaining_;  // bytes still expected when size_ >= 0
  bool sourceDone_ = false;
  Error lengthErr_;
};

}  // namespace vorerero::hash
