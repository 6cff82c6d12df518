// Decryption of an object stored as DARE streams one after another (one
// per part), each under a key of its own, read from any package on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cmd/crypto/dare.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace vorerero::crypto {

struct DarePart {
  uint32_t Number = 0;  // the part number its key is derived for
  int64_t Size = 0;     // stored bytes; a valid DARE stream size
};

// The key of the stream of the part with that number.
using DarePartKey = std::function<Result<dare::Key>(uint32_t partNumber)>;

// A reader of the plaintext of parts[partIndex] from package seq on, then
// of every later part, switching keys at each part's end. stored delivers
// the stored bytes from that package on; it may end early (a ranged read)
// as long as no plaintext beyond it is asked for. Versions 1.0 and 2.0 are
// read. The key of the first part is asked for before this returns, so a
// key failure is the caller's, not a read's.
// REQUIRES: stored outlives the reader; partIndex < parts.size(); every
// part's Size is a valid DARE stream size.
Result<std::unique_ptr<io::Reader>> NewDarePartsReader(io::Reader& stored, std::vector<DarePart> parts,
                                                       int64_t partIndex, uint32_t seq, DarePartKey keyFor);

}  // namespace vorerero::crypto
