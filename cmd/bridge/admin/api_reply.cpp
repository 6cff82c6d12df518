/*
 * Sends the admin endpoints' replies and reads their small bodies. The error writers build an
 * APIError from a table row, given texts or a change error, and pass it with a status to
 * writeAPIResponse. A handler holding an Error can try writeChangeReply first and pick another
 * reply on false, as nothing has been written by then. readRequestBody writes no reply itself; its
 * caller turns the error into one.
 */
#include "cmd/bridge/admin/api_reply.h"

#include <algorithm>
#include <vector>

#include "cmd/errors/api_error_values.h"
#include "cmd/server_globals.h"
#include "pkg/base/io.h"
#include "pkg/base/json_html.h"

namespace vorerero::bridge::admin {

namespace {

#if defined(__linux__)
constexpr std::string_view kOS = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#elif defined(_WIN32)
constexpr std::string_view kOS = "windows";
#else
constexpr std::string_view kOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

}  // namespace

nlohmann::ordered_json ToJSON(const APIError& e) { return {{"error", e.Description}, {"code", e.Code}}; }

// Built on the first call and kept for the life of the program, so the reference stays valid.
const std::string& serverHeader() {
  static const std::string h = std::string("Vorerero/") + std::string(cmd::dezodReleaseVersion) + " (" +
                               std::string(kOS) + "; " + std::string(kArch) + ")";
  return h;
}

void writeAPIResponse(http::ResponseWriter& w, const std::optional<nlohmann::ordered_json>& body, int status) {
  // Headers go in before WriteHeader, which sends them with the status; later changes would not
  // reach the client.
  http::HeaderSet(w.Headers(), "Content-Type", "application/json");
  http::HeaderSet(w.Headers(), "Server", serverHeader());
  w.WriteHeader(status);
  if (!body) return;
  // Invalid UTF-8 is replaced rather than failing the encoding.
  std::string text =
      encoding::JSONHTMLEscape(body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  text.push_back('\n');
  (void)w.Write(text);
  (void)w.Flush();
}

void writeAPIErrorResponse(http::ResponseWriter& w, cmd::APIErrorCode code) {
  cmd::APIError row = cmd::getAPIError(code);
  writeAPIResponse(w, ToJSON(APIError{.Description = row.Description, .Code = row.Code}), row.HTTPStatusCode);
}

void writeAPIErrorRecord(http::ResponseWriter& w, int status, const std::string& description, const std::string& code) {
  writeAPIResponse(w, ToJSON(APIError{.Description = description, .Code = code}), status);
}

const bridgeConfigChangeError* ownChangeError(const Error& err) {
  // The cast looks at the outermost node alone. The result points into that node, so use it only
  // while err lives.
  const auto* node = dynamic_cast<const errors::detail::RecordNode<bridgeConfigChangeError>*>(err.node());
  return node ? &node->record() : nullptr;
}

bool writeChangeReply(http::ResponseWriter& w, const Error& err) {
  const bridgeConfigChangeError* ce = ownChangeError(err);
  if (!ce) return false;
  writeAPIErrorRecord(w, 400, ce->Message(), "BridgeConfigChangeError");
  return true;
}

void writeBridgeConfigChangeError(http::ResponseWriter& w, const Error& err) {
  writeAPIErrorRecord(w, 400, err.Message(), "BridgeConfigChangeError");
}

Result<std::string> readRequestBody(http::Request& r, int64_t limit) {
  const int64_t n = std::max<int64_t>(r.ContentLength, 0);
  // Checked before the buffer is allocated, so an oversized declared length never sets its size.
  if (n > limit) return Unexpected(cmd::errContentLengthTooLarge);
  std::string body;
  if (r.Body) {
    // One byte past the declared length tells a longer body from an exact one.
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    size_t got = 0;
    // A single Read may return less than asked for, so reading goes on until the buffer is full or
    // 0 marks the end.
    while (got < buf.size()) {
      VORERERO_TRY(auto k, r.Body->Read(std::span<char>(buf.data() + got, buf.size() - got)));
      if (k == 0) break;
      got += k;
    }
    body.assign(buf.data(), got);
  }
  // With 5 declared, 4 bytes are too short and 6 too long; nothing past the sixth is read.
  const auto size = static_cast<int64_t>(body.size());
  if (size < n) return Unexpected(cmd::errBodyTooShort);
  if (size > n) return Unexpected(cmd::errBodyTooLong);
  return body;
}

}  // namespace vorerero::bridge::admin
