// S3 error replies: the "Error" document with the status of the error's
// table row, the retry hint of overload errors and the redirect of a
// browser that is denied access.
#pragma once

#include <string>

#include "cmd/errors/api_error_values.h"
#include "cmd/errors/api_errors.h"
#include "pkg/base/context.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// The error document, root "Error" without namespace. Key and BucketName are
// left out when empty; Region is always written, empty.
struct APIErrorResponse {
  std::string Code;
  std::string Message;
  std::string Key;
  std::string BucketName;
  std::string Resource;
  std::string RequestID;
  std::string HostID;
  std::string Region;
};

// Code and message from the row, key and bucket from the request
// information of ctx.
APIErrorResponse getAPIErrorResponse(const Context& ctx, const APIError& err, const std::string& resource,
                                     const std::string& requestID, const std::string& hostID);

std::string encodeResponse(const APIErrorResponse& r);
// The JSON form (no root name; Key and BucketName left out when empty).
std::string encodeResponseJSON(const APIErrorResponse& r);

// Writes the whole reply of row err. browser: guessIsBrowserReq of the
// request.
void writeErrorResponse(const Context& ctx, http::ResponseWriter& w, const APIError& err, const http::URL& reqURL,
                        bool browser);

// The reply of a bare code (row 6 when it has none): no request
// information, never a redirect.
void WriteErrorResponse(http::ResponseWriter& w, APIErrorCode code, const http::URL& reqURL);

// The reply of a copy-part request whose source range failed: errInvalidRange
// answers row 12, errRangeBeyondSource row 13, anything else its mapped row.
void writeCopyPartErr(const Context& ctx, http::ResponseWriter& w, const Error& err, const http::URL& reqURL,
                      bool browser);

}  // namespace vorerero::cmd
