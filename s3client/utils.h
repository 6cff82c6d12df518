// Reply headers to object information, and the small helpers the
// operations share: header classifiers, the lifecycle-expiration header,
// digests, a full-buffer read and a reader that reports what it reads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/io.h"
#include "s3client/object_info.h"

namespace s3client {

using vorerero::Result;

// Object information from HEAD or GET reply headers; fails with an
// InternalError ErrorResponse on a malformed Content-Length, Last-Modified
// or X-Amz-Tagging-Count.
Result<ObjectInfo> ToObjectInfo(const std::string& bucket, const std::string& object, const http::Header& h);
// The headers whose names begin with a kept prefix (content headers,
// storage class, lock, encryption, tagging count, X-Amz-Meta-).
http::Header extractObjMetadata(const http::Header& h);
// One leading and one trailing double quote removed.
std::string trimEtag(std::string_view etag);
bool isStandardHeader(std::string_view name);
bool isSSEHeader(std::string_view name);
bool isAmzHeader(std::string_view name);
bool isStorageClassHeader(std::string_view name);
// Each entry under its own name when it is an S3 or standard header (or the
// storage class), else as "x-amz-meta-" + key.
void setMetadataHeaders(http::Header& h, const std::map<std::string, std::string>& meta);
// (expiry, rule id) of an X-Amz-Expiration value; zero and "" otherwise.
std::pair<Time, std::string> amzExpirationToExpiryDateRuleID(std::string_view value);
std::string sum256Hex(std::string_view data);
std::string sumMD5Base64(std::string_view data);

// Reads until buf is full (no error then), the stream fails, or it ends:
// io::ErrUnexpectedEOF after a part, ErrEOF before anything. A failure of
// the stream is never one of those two (a reply cut short is wrapped).
extern const vorerero::Error ErrEOF;
std::pair<size_t, vorerero::Error> readFull(vorerero::io::Reader& r, std::span<char> buf);

// A reader that can also seek (whence 0 start, 1 current, 2 end).
class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

// Reads source and hands every byte read to hook's Read.
class hookReader final : public vorerero::io::Reader, public Seeker {
 public:
  hookReader(vorerero::io::Reader* source, vorerero::io::Reader* hook) : source_(source), hook_(hook) {}
  Result<size_t> Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  vorerero::io::Reader* source_;
  vorerero::io::Reader* hook_;
};

// source itself without a hook, else a hookReader (owned by holder).
vorerero::io::Reader* newHook(vorerero::io::Reader* source, vorerero::io::Reader* hook,
                              std::unique_ptr<hookReader>& holder);

}  // namespace s3client
