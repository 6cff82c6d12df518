#include "kolvi/pkg/kolvi/errors.h"

namespace kolvi {

const vorerero::Error ErrInvalidChunks = vorerero::errors::New("kolvi: invalid chunks");
const vorerero::Error ErrTooFewParity = vorerero::errors::New("kolvi: too few parity chunks");
// "to small" is the exact text other components match on; do not correct it.
const vorerero::Error ErrPayloadTooSmall = vorerero::errors::New("kolvi: payload size to small for k+m");
const vorerero::Error ErrInvalidProfile = vorerero::errors::New("kolvi: invalid profile");

}  // namespace kolvi
