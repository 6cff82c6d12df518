// Stand-ins until the handlers of the service and buckets land.
#include "cmd/api_error_response.h"
#include "cmd/s3api/handlers.h"

namespace vorerero::cmd {

void vorereroHandlers::ListBucketsHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::HeadBucketHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::PutBucketHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::DeleteBucketHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::GetBucketLocationHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

}  // namespace vorerero::cmd
