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
  // plaintext's). The copy's conditions are not checked on it but on the
  // version read, before the reader opened (copyPreconditionTest).
  ObjectInfo Info;
  // The reader decrypts: the destination must be written as new data.
  bool Decrypted = false;
};

// What a copy of src reads, src being the information of a reader opened
// with the request headers h. Copy-source SSE-C headers on a source that is
// not encrypted are refused as S3 refuses them
// (errEncryptionParamsNotApplicable).
Result<copySourceRead> readCopySource(const Header& h, ObjectInfo src);

}  // namespace vorerero::cmd
