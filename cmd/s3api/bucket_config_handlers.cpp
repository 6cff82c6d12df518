// Stand-ins until the bucket configuration handlers land.
#include "cmd/api_error_response.h"
#include "cmd/s3api/handlers.h"

namespace vorerero::cmd {

void vorereroHandlers::PutBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::GetBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::DeleteBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::PutBucketVersioningHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::GetBucketVersioningHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::PutBucketLifecycleConfigurationHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::GetBucketLifecycleConfigurationHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

void vorereroHandlers::DeleteBucketLifecycleConfigurationHandler(http::ResponseWriter& w, http::Request& r) const {
  WriteErrorResponse(w, ErrNotImplemented, r.URL);
}

}  // namespace vorerero::cmd
