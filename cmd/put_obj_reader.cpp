/*
 * Builds the reader of one upload and derives its ETag: NewPutObjReader picks the stored stream
 * and, for an encrypted object, a sealing function that MD5CurrentHexString applies later.
 */
#include "cmd/put_obj_reader.h"

#include <algorithm>

#include "cmd/etag.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd {

PutObjReader NewPutObjReader(std::shared_ptr<hash::Reader> rawReader, std::shared_ptr<hash::Reader> encReader,
                             std::string_view key) {
  PutObjReader r;
  r.reader_ = rawReader;
  r.rawReader_ = std::move(rawReader);
  if (!key.empty() && encReader) {
    crypto::ObjectKey objKey;
    // A longer key is cut to the size of objKey.bytes; a shorter one fills its front.
    std::copy_n(key.begin(), std::min(key.size(), objKey.bytes.size()), objKey.bytes.begin());
    r.sealMD5Fn_ = sealETagFn(objKey);
    r.reader_ = std::move(encReader);
  }
  return r;
}

SealMD5CurrFn sealETagFn(const crypto::ObjectKey& key) {
  // key is captured by value because the closure outlives the local objKey in NewPutObjReader.
  return [key](std::string_view md5) { return sealETag(key, md5); };
}

Result<std::string> PutObjReader::MD5CurrentHexString() const {
  std::string md5 = rawReader_->MD5Current();
  if (sealMD5Fn_) {
    VORERERO_TRY(auto sealed, sealMD5Fn_(md5));
    md5 = std::move(sealed);
  }
  return encoding::HexEncode(md5);
}

}  // namespace vorerero::cmd
