// PutObjReader: an upload as the object layer stores it. It keeps the plain
// stream the client sent apart from the stream actually stored (the
// encrypted one when the object is encrypted) and derives the ETag from the
// plain bytes, sealed with the object key for an encrypted object.
//
// Thread safety: none; one upload reads it at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/crypto/object_key.h"
#include "pkg/hash/reader.h"

namespace vorerero::cmd {

// Turns the plain MD5 (raw bytes) into the ETag stored for an encrypted
// object.
using SealMD5CurrFn = std::function<Result<std::string>(std::string_view md5)>;

class PutObjReader final : public io::Reader {
 public:
  // The stored stream: the encrypted reader when one is given with a
  // non-empty key, else the plain one.
  hash::Reader& Reader() const { return *reader_; }
  // The plain stream as the client sent it.
  hash::Reader& RawReader() const { return *rawReader_; }

  // The stored stream's operations.
  Result<size_t> Read(std::span<char> buf) override { return reader_->Read(buf); }
  Error Verify() const { return reader_->Verify(); }
  int64_t Size() const { return reader_->Size(); }
  int64_t ActualSize() const { return reader_->ActualSize(); }
  const std::string& MD5() const { return reader_->MD5(); }
  std::string MD5Current() const { return reader_->MD5Current(); }
  std::string MD5HexString() const { return reader_->MD5HexString(); }
  std::string MD5Base64String() const { return reader_->MD5Base64String(); }
  const std::string& SHA256() const { return reader_->SHA256(); }
  std::string SHA256HexString() const { return reader_->SHA256HexString(); }
  io::Reader& Src() const { return reader_->Src(); }
  void SetSrc(io::Reader& src) { reader_->SetSrc(src); }

  // The ETag the backends record: the hex MD5 of the plain bytes read so
  // far, sealed first for an encrypted object (sealing may fail).
  Result<std::string> MD5CurrentHexString() const;

 private:
  friend PutObjReader NewPutObjReader(std::shared_ptr<hash::Reader>, std::shared_ptr<hash::Reader>, std::string_view);
  std::shared_ptr<hash::Reader> reader_;
  std::shared_ptr<hash::Reader> rawReader_;
  SealMD5CurrFn sealMD5Fn_;
};

// rawReader: the plain upload. encReader: the stored (encrypted) stream, or
// nullptr. key: the object key (its first 32 bytes, zero-padded), or empty.
// REQUIRES: rawReader is not null.
PutObjReader NewPutObjReader(std::shared_ptr<hash::Reader> rawReader, std::shared_ptr<hash::Reader> encReader,
                             std::string_view key);

// The sealing function bound to one object key.
SealMD5CurrFn sealETagFn(const crypto::ObjectKey& key);

}  // namespace vorerero::cmd
