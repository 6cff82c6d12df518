/*
 * Collects the optional headers of an object read. The setters check their argument and store one
 * value per header name through Set, so a repeated call replaces the earlier value. Header then
 * copies the stored map into a fresh http::Header for the request and lets an SSE-C encryption add
 * its own.
 */
#include "s3client/get_options.h"

#include <fmt/format.h>

#include "s3client/error_response.h"

namespace s3client {

using vorerero::Error;

http::Header GetObjectOptions::Header() const {
  http::Header h;
  if (headers_) {
    for (const auto& [k, v] : *headers_) h[k] = {v};
  }
  // Runs after the copy, on top of the stored headers; an encryption of another type adds nothing
  // here.
  if (ServerSideEncryption && ServerSideEncryption->Type() == "SSE-C") ServerSideEncryption->Marshal(h);
  return h;
}

void GetObjectOptions::Set(std::string_view key, std::string value) {
  if (!headers_) headers_.emplace();
  (*headers_)[http::CanonicalHeaderKey(key)] = std::move(value);
}

Error GetObjectOptions::SetMatchETag(std::string_view etag) {
  if (etag.empty()) return errInvalidArgument("ETag cannot be empty.");
  Set("If-Match", fmt::format("\"{}\"", etag));
  return {};
}

Error GetObjectOptions::SetMatchETagExcept(std::string_view etag) {
  if (etag.empty()) return errInvalidArgument("ETag cannot be empty.");
  Set("If-None-Match", fmt::format("\"{}\"", etag));
  return {};
}

Error GetObjectOptions::SetUnmodified(Time t) {
  if (t == Time{}) return errInvalidArgument("Modified since cannot be empty.");
  Set("If-Unmodified-Since", http::FormatHTTPDate(t));
  return {};
}

Error GetObjectOptions::SetModified(Time t) {
  if (t == Time{}) return errInvalidArgument("Modified since cannot be empty.");
  Set("If-Modified-Since", http::FormatHTTPDate(t));
  return {};
}

Error GetObjectOptions::SetRange(int64_t start, int64_t end) {
  if (start == 0 && end < 0) {
    Set("Range", fmt::format("bytes={}", end));
  } else if (start > 0 && end == 0) {
    Set("Range", fmt::format("bytes={}-", start));
  } else if (start < 0 || end < start) {
    return errInvalidArgument(fmt::format("Invalid range specified: start={} end={}", start, end));
  } else {
    // A start and end of 0 also land here and give bytes=0-0, the first byte alone; 5 and 9 ask
    // for five bytes.
    Set("Range", fmt::format("bytes={}-{}", start, end));
  }
  return {};
}

}  // namespace s3client
