// Stand-in until the upstream error mapping lands.
#include "cmd/s3api/conventions.h"

namespace vorerero::cmd {

APIErrorCode errorResponseToAPIError(const Error&) { return ErrInternalError; }

}  // namespace vorerero::cmd
