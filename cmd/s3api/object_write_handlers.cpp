// Stand-ins until the object write handlers land.
#include "cmd/api_error_response.h"
#include "cmd/s3api/handlers.h"

namespace vorerero::cmd {

void vorereroHandlers::PutObjectHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::CopyObjectHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::DeleteObjectHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::DeleteMultipleObjectsHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

}  // namespace vorerero::cmd
