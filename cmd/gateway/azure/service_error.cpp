/*
 * Turns the bytes of a refused Blob service request into a ServiceError or a plain message. A
 * caller reads the body with readResponseBody and hands the text to parseServiceError, which
 * accepts whatever it gets, or to readErrorMessage, which fails on a malformed reply.
 */
#include "cmd/gateway/azure/service_error.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace vorerero::cmd::azure {

const char kNoResponseBody[] = "no response body was available for error status code";

std::string ServiceError::Message() const {
  return fmt::format("storage: service returned error: StatusCode={}, ErrorCode={}, ErrorMessage={}", StatusCode, Code,
                     Text);
}

// The body is closed even when reading fails, and a failure to close is ignored: the result is
// that of the read alone.
Result<std::string> readResponseBody(io::ReadCloser& body) {
  auto data = io::ReadAll(body);
  (void)body.Close();
  return data;
}

Result<std::string> readErrorMessage(std::string_view contentType, std::string_view body) {
  if (body.empty()) return std::string(kNoResponseBody);
  // Parameters are cut off, so "application/xml; charset=utf-8" counts as XML. Without a ';' find
  // gives npos and substr keeps the whole value.
  const std::string_view mediaType = contentType.substr(0, contentType.find(';'));
  if (mediaType == "application/xml") {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) return Unexpected(errors::New("malformed XML error reply"));
    return std::string(doc.child("Error").child_value("Message"));
  }
  try {
    auto j = nlohmann::json::parse(body);
    return j.at("odata.error").at("message").value("value", std::string());
  } catch (const std::exception& e) {
    return Unexpected(errors::Errorf("{}", e.what()));
  }
}

ServiceError parseServiceError(const s3client::http::Response& resp, std::string_view body) {
  ServiceError se{.StatusCode = resp.StatusCode, .Code = {}, .Text = {}, .QueryParameterName = {}};
  pugi::xml_document doc;
  // The content type is not consulted: XML is tried first, then JSON, and text that is neither is
  // kept as the message, cut to 256 bytes.
  if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
    pugi::xml_node e = doc.child("Error");
    se.Code = e.child_value("Code");
    se.Text = e.child_value("Message");
    se.QueryParameterName = e.child_value("QueryParameterName");
  } else if (!body.empty()) {
    try {
      auto j = nlohmann::json::parse(body);
      const auto& o = j.at("odata.error");
      se.Code = o.value("code", std::string());
      se.Text = o.at("message").value("value", std::string());
    } catch (const std::exception&) {
      se.Text = std::string(body.substr(0, 256));
    }
  }
  // The code is never left empty while the reply has a status line: the body's code wins, then the
  // header, then the status text.
  if (se.Code.empty()) se.Code = s3client::http::HeaderGet(resp.Headers, "X-Ms-Error-Code");
  if (se.Code.empty()) se.Code = resp.Status;
  return se;
}

}  // namespace vorerero::cmd::azure
