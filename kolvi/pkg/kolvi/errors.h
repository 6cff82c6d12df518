// The fixed error values of the coder, compared by identity
// (err == ErrX or vorerero::errors::Is(err, ErrX)).
#pragma once

#include "pkg/base/error.h"

namespace kolvi {

// A chunk list of the wrong length, or a chunk that is absent or of the
// wrong size, or a malformed list of missing chunks.
extern const vorerero::Error ErrInvalidChunks;
// More lost data chunks than parity chunks left to rebuild them.
extern const vorerero::Error ErrTooFewParity;
// The data chunk is too short for the angle step of k+m; the caller may retry
// with a larger payload.
extern const vorerero::Error ErrPayloadTooSmall;
// A performance profile outside the table.
extern const vorerero::Error ErrInvalidProfile;

}  // namespace kolvi
