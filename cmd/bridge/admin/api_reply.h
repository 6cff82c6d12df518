// What every admin REST endpoint shares: the JSON reply with its headers,
// the JSON error record and the bounded read of a small request body.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cmd/bridge/change_error.h"
#include "cmd/errors/api_errors.h"
#include "pkg/base/error.h"
#include "pkg/http/request.h"

namespace vorerero::bridge::admin {

// The admin API's error record; both keys are always written.
struct APIError {
  std::string Description;  // "error"
  std::string Code;         // "code"
};
nlohmann::ordered_json ToJSON(const APIError& e);

// "Vorerero/3.2.6 (<os>; <arch>)" of the build.
const std::string& serverHeader();

// Content-Type "application/json" and the Server header, then the status;
// with a body, one JSON document (<, > and & escaped) and a line feed,
// flushed. A failed write only cuts the reply short.
void writeAPIResponse(http::ResponseWriter& w, const std::optional<nlohmann::ordered_json>& body, int status);
// The record of the S3 error row of code (row 6 when it has none) with
// that row's status.
void writeAPIErrorResponse(http::ResponseWriter& w, cmd::APIErrorCode code);

// status with the record {description, code}.
void writeAPIErrorRecord(http::ResponseWriter& w, int status, const std::string& description, const std::string& code);

// The change error that err is itself, not one it wraps; null otherwise.
const bridgeConfigChangeError* ownChangeError(const Error& err);
// For a change error of its own: 400 {its message, "BridgeConfigChangeError"},
// true. Otherwise nothing is written and false returned.
bool writeChangeReply(http::ResponseWriter& w, const Error& err);
// 400 {err's message, "BridgeConfigChangeError"}, whatever err is.
void writeBridgeConfigChangeError(http::ResponseWriter& w, const Error& err);

// The whole body when it is exactly its declared length (an undeclared
// length counts as 0) and that length is within limit; otherwise
// errContentLengthTooLarge, errBodyTooShort or errBodyTooLong, or the
// read's own failure.
Result<std::string> readRequestBody(http::Request& r, int64_t limit);

}  // namespace vorerero::bridge::admin
