// Stand-ins until the multipart handlers land.
#include "cmd/api_error_response.h"
#include "cmd/s3api/handlers.h"

namespace vorerero::cmd {

void vorereroHandlers::NewMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::PutObjectPartHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::CopyObjectPartHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::CompleteMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::AbortMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

}  // namespace vorerero::cmd
