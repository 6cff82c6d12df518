// A copy's source as the copy sees it once the source's reader is open. A
// source stored with SSE-C is read decrypted under the copy-source key, so
// its copy is new plaintext data: sized and tagged as the client knows the
// source, and never sharing the stored (encrypted) data.
#pragma once

#include "cmd/http_header.h"
#include "cmd/object_info.h"
#include "pkg/base/error.h"

namespace vorerero::cmd {

struct copySourceRead {
  // Size: the bytes the reader delivers for the whole object (the
  // plaintext's); ETag: the one the copy's preconditions compare (the
  // plaintext's MD5 unless readCopySource was given the stored information).
  ObjectInfo Info;
  // The reader decrypts: the destination must be written as new data.
  bool Decrypted = false;
};

// The object's size as a reader delivers it: the plaintext size of an
// encrypted object (the tamper error for a size no stream has).
Result<int64_t> readableSize(const ObjectInfo& oi);

// What a copy of src reads, src being the information of a reader opened
// with the request headers h. Copy-source SSE-C headers on a source that is
// not encrypted are refused as S3 refuses them
// (errEncryptionParamsNotApplicable). With stored, src's information as the
// store keeps it, an encrypted source's ETag is the one its GET shows, so
// the copy's ETag conditions compare what the client was told.
Result<copySourceRead> readCopySource(const Header& h, ObjectInfo src, const ObjectInfo* stored = nullptr);

// True when a copy's ETag conditions meet an SSE-C source: the reader's
// ETag is then not the client's, and the stored information is wanted.
bool copyComparesETag(const Header& h);

}  // namespace vorerero::cmd
