// Stand-ins until the object read handlers land.
#include "cmd/api_error_response.h"
#include "cmd/s3api/handlers.h"

namespace vorerero::cmd {

void vorereroHandlers::GetObjectHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::HeadObjectHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

}  // namespace vorerero::cmd
