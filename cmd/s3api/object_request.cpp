/*
 * Turns request headers into the values and error codes that object handlers act on. The functions
 * share no state and can be called in any order. Refusals come back as codes for the caller to
 * write, except in contentMD5, which writes the reply itself.
 */
#include "cmd/s3api/object_request.h"

#include <algorithm>

#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/logger/logger.h"
#include "cmd/request_limits.h"
#include "pkg/base/ascii.h"

namespace vorerero::cmd {

APIErrorCode lowerLayerCode(const Error& err) { return toAPIErrorCode(Context::Background(), err); }

// Callers check the code first: bytes=5-2 gives InvalidRange, while items=0-1 gives neither code
// nor range, meaning the whole object.
requestedRange parseRangeHeader(const Context& ctx, const std::string& value) {
  if (value.empty()) return {};
  Result<HTTPRangeSpec> parsed = parseRequestRangeSpec(value);
  if (parsed) return {.spec = *parsed};
  if (parsed.error() == errInvalidRange) return {.code = ErrInvalidRange};
  // Not a byte range: S3 serves the whole object.
  logger::LogIf(ctx, parsed.error());
  return {};
}

// A value with broken escapes is split as it came instead of being refused here.
BucketObjectVersion copySourceOf(const http::Request& r) {
  const std::string raw = http::HeaderGet(r.Header, "X-Amz-Copy-Source");
  std::string decoded;
  return path2BucketAndObject(http::QueryUnescape(raw, decoded) ? decoded : raw);
}

// An empty result means the error reply is already written, so the caller must simply return.
std::optional<std::string> contentMD5(const Context& ctx, http::ResponseWriter& w, const http::Request& r) {
  Result<std::string> md5 = checkValidMD5(r.Header);
  if (md5) return *md5;
  logger::LogIf(ctx, md5.error());
  WriteErrorResponse(w, ErrInvalidDigest, r.URL);
  return std::nullopt;
}

APIErrorCode unhonouredWriteHeaders(const http::Request& r, writeKind kind, bool copy) {
  constexpr std::string_view copyKeys = "X-Amz-Copy-Source-Server-Side-Encryption-Customer-";
  auto startsWith = [](std::string_view name, std::string_view prefix) {
    return ascii::EqualFold(name.substr(0, prefix.size()), prefix);
  };
  auto named = [&](std::string_view wanted, bool prefix) {
    return std::any_of(r.Header.begin(), r.Header.end(), [&](const auto& field) {
      std::string_view name = field.first;
      // A copy's source keys only read the source.
      if (copy && startsWith(name, copyKeys)) return false;
      return prefix ? startsWith(name, wanted) : ascii::EqualFold(name, wanted);
    });
  };
  // Nothing stores SSE-C: an object written with a customer key would
  // falsely claim its protection.
  if (named("X-Amz-Server-Side-Encryption-Customer-", true) || named(copyKeys, true)) {
    return ErrInvalidEncryptionMethod;
  }
  // These prefixes also match the customer-key headers, so the narrower test has to come first to
  // keep its own error.
  if (named("X-Amz-Server-Side-Encryption", true) || named("X-Amz-Copy-Source-Server-Side-Encryption", true)) {
    return ErrNotImplemented;
  }
  if (kind == writeKind::object && (named("X-Amz-Object-Lock-", true) || named("X-Amz-Tagging", false))) {
    return ErrNotImplemented;
  }
  return ErrNone;
}

// No result means a condition that cannot be honoured; a default one means none was asked.
std::optional<objectregistry::WriteCondition> writeConditionOf(const http::Request& r) {
  objectregistry::WriteCondition c;
  if (auto it = r.Header.find("If-None-Match"); it != r.Header.end()) {
    if (it->second.size() != 1 || ascii::TrimOWS(it->second.front()) != "*") return std::nullopt;
    c.mustNotExist = true;
  }
  if (auto it = r.Header.find("If-Match"); it != r.Header.end()) {
    if (it->second.size() != 1) return std::nullopt;
    std::string_view etag = ascii::TrimOWS(it->second.front());
    // "abc" in quotes becomes abc. The size test keeps a lone quote from counting as both ends.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    c.etag = std::string(etag);
  }
  return c;
}

}  // namespace vorerero::cmd
