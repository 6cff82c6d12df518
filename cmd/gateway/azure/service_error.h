// The error reply of the Blob service, as the gateway reads it: the status,
// the code word, the message and, for a refused query parameter, its name.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "s3client/pkg/http/request.h"

namespace vorerero::cmd::azure {

struct ServiceError {
  int StatusCode = 0;
  std::string Code;
  std::string Text;  // the reply's Message
  std::string QueryParameterName;
  std::string Message() const;
};

// "no response body was available for error status code"
extern const char kNoResponseBody[];

// The message of an error reply body: the XML reply's Message when the
// content type is exactly "application/xml", else the JSON reply's
// "odata.error" message value. An empty body gives kNoResponseBody.
Result<std::string> readErrorMessage(std::string_view contentType, std::string_view body);

// Reads a reply's body to its end and closes it.
Result<std::string> readResponseBody(io::ReadCloser& body);

// The service error of a reply that is not a success: the body holds the
// XML (or JSON) reply; a reply without a body (HEAD) carries its code in
// "x-ms-error-code".
ServiceError parseServiceError(const s3client::http::Response& resp, std::string_view body);

}  // namespace vorerero::cmd::azure
