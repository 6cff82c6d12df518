// Decryption of stored objects for a read. These arrive with the encryption
// support; until then they fail with crypto::ErrEncryptionNotImplemented, so
// an encrypted object is never served as if it were plain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/http_header.h"
#include "cmd/object_info.h"
#include "pkg/base/io.h"

namespace vorerero::cmd {

// A stream of the decrypted bytes of inputReader, which delivers the stored
// bytes from offset for length bytes; seqNumber and partStart name the
// first DARE package and part. The SSE-C key comes from h (the copy-source
// headers when copySource is set). REQUIRES: inputReader outlives the result.
Result<std::unique_ptr<io::Reader>> DecryptBlocksRequestR(io::Reader& inputReader, const Header& h, int64_t offset,
                                                          int64_t length, uint32_t seqNumber, int64_t partStart,
                                                          const ObjectInfo& oi, bool copySource);

// The ETag the client sees for an encrypted object.
Result<std::string> getDecryptedETag(const Header& headers, const ObjectInfo& objInfo, bool copySource);

}  // namespace vorerero::cmd
