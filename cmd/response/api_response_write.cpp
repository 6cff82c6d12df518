#include "cmd/api_headers.h"
#include "cmd/response/api_response.h"

namespace vorerero::cmd {

void writeResponse(http::ResponseWriter& w, int statusCode, std::optional<std::string_view> body,
                   std::string_view mimeType) {
  setCommonHeaders(w);
  if (!mimeType.empty()) http::HeaderSet(w.Headers(), "Content-Type", std::string(mimeType));
  // A declared length lets the head and the document go out in one send.
  if (body) http::HeaderSet(w.Headers(), "Content-Length", std::to_string(body->size()));
  w.WriteHeader(statusCode);
  if (!body) return;
  // A failed write only cuts the reply short: the client sees it end.
  if (w.Write(*body)) return;
  (void)w.Flush();
}

void WriteSuccessResponseXML(http::ResponseWriter& w, std::string_view body) { writeResponse(w, 200, body, mimeXML); }

void WriteSuccessResponseJSON(http::ResponseWriter& w, std::string_view body) { writeResponse(w, 200, body, mimeJSON); }

void WriteSuccessResponseHeadersOnly(http::ResponseWriter& w) { writeResponse(w, 200, std::nullopt, mimeNone); }

void WriteSuccessNoContent(http::ResponseWriter& w) { writeResponse(w, 204, std::nullopt, mimeNone); }

}  // namespace vorerero::cmd
