/*
 * Turns a row of the error table into an HTTP reply. Callers may hold a row, a bare code or a
 * copy-part error; the last two only choose a row and hand it to writeErrorResponse, which adds
 * headers by code word and sends either a redirect or the XML document. The request and deployment
 * ids are read back from the response headers, so they have to be set there before an error is
 * written.
 */
#include "cmd/errors/api_error_response.h"

#include <nlohmann/json.hpp>

#include "cmd/api_headers.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/httprange.h"
#include "cmd/logger/logger.h"
#include "cmd/response/api_response.h"
#include "cmd/response/xml_writer.h"
#include "cmd/server_globals.h"

namespace vorerero::cmd {

APIErrorResponse getAPIErrorResponse(const Context& ctx, const APIError& err, const std::string& resource,
                                     const std::string& requestID, const std::string& hostID) {
  APIErrorResponse r{
      .Code = err.Code, .Message = err.Description, .Resource = resource, .RequestID = requestID, .HostID = hostID};
  // Without request information Key and BucketName stay empty, and both encoders then leave them
  // out.
  if (std::shared_ptr<logger::ReqInfo> info = logger::FindReqInfo(ctx)) {
    r.Key = info->ObjectName;
    r.BucketName = info->BucketName;
  }
  return r;
}

std::string encodeResponse(const APIErrorResponse& r) {
  xmlWriter x;
  x.Open("Error");
  x.Text("Code", r.Code);
  x.Text("Message", r.Message);
  x.TextOmitEmpty("Key", r.Key);
  x.TextOmitEmpty("BucketName", r.BucketName);
  x.Text("Resource", r.Resource);
  x.Text("RequestId", r.RequestID);
  x.Text("HostId", r.HostID);
  x.Text("Region", r.Region);
  x.Close("Error");
  return std::string(xmlHeader) + x.str();
}

std::string encodeResponseJSON(const APIErrorResponse& r) {
  // The ordered type keeps the members in the order of insertion; the plain json type would sort
  // them by name.
  nlohmann::ordered_json j;
  j["Code"] = r.Code;
  j["Message"] = r.Message;
  if (!r.Key.empty()) j["Key"] = r.Key;
  if (!r.BucketName.empty()) j["BucketName"] = r.BucketName;
  j["Resource"] = r.Resource;
  j["RequestId"] = r.RequestID;
  j["HostId"] = r.HostID;
  j["Region"] = r.Region;
  // Names from a request may hold bytes that are not UTF-8. The replace handler substitutes them,
  // where the default handler would throw in the middle of an error reply.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void writeErrorResponse(const Context& ctx, http::ResponseWriter& w, const APIError& err, const http::URL& reqURL,
                        bool browser) {
  // The test is on the code word, not on an APIErrorCode, so a row that carries an upstream
  // reply's own code gets the hint too.
  if (err.Code == "SlowDown" || err.Code == "XDezodReadQuorum" || err.Code == "XDezodWriteQuorum" ||
      err.Code == "XDezodServerNotInitialized") {
    http::HeaderSet(w.Headers(), "Retry-After", "120");
  } else if (err.Code == "ServiceUnavailable") {
    // An outage of the database is usually over in seconds.
    http::HeaderSet(w.Headers(), "Retry-After", "5");
  } else if (err.Code == "AccessDenied" && browser && globalBrowserEnabled) {
    // The path comes from the request: keep it to one header line.
    setHeaderFromUserText(w.Headers(), "Location", "/vorerero" + reqURL.Path);
    // The redirect has no document, and Location must be in place before the status is written.
    w.WriteHeader(307);
    return;
  }
  const http::Header& h = w.Headers();
  APIErrorResponse doc = getAPIErrorResponse(ctx, err, reqURL.Path, http::HeaderGet(h, "x-amz-request-id"),
                                             http::HeaderGet(h, "x-vorerero-deployment-id"));
  writeResponse(w, err.HTTPStatusCode, encodeResponse(doc), mimeXML);
}

void WriteErrorResponse(http::ResponseWriter& w, APIErrorCode code, const http::URL& reqURL) {
  writeErrorResponse(Context::Background(), w, getAPIError(code), reqURL, false);
}

void writeCopyPartErr(const Context& ctx, http::ResponseWriter& w, const Error& err, const http::URL& reqURL,
                      bool browser) {
  APIError row;
  // This has to precede toAPIError, which would answer the same value with the general
  // ErrInvalidRange row.
  if (err == errInvalidRange) {
    row = getAPIError(ErrInvalidCopyPartRange);
  } else if (err == errRangeBeyondSource) {
    row = getAPIError(ErrInvalidCopyPartRangeSource);
  } else {
    row = toAPIError(ctx, err);
  }
  writeErrorResponse(ctx, w, row, reqURL, browser);
}

}  // namespace vorerero::cmd
