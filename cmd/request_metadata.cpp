/*
 * Collects the metadata to store with an object from a request, and works out the metadata of a
 * server-side copy. extractMetadata sends the query and then the headers through one template,
 * fillFromMap, into the same map, so a later value replaces an earlier one of the same name. Each
 * pass takes the supported standard headers first, then scans the keys for a user metadata prefix.
 * getCpObjMetadataFromHeader reuses that path for REPLACE, and otherwise strips the encryption
 * entries from a copy of the source's metadata.
 */
#include "cmd/request_metadata.h"

#include <algorithm>
#include <array>

#include "cmd/crypto/metadata.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/logger/logger.h"
#include "cmd/object_names.h"
#include "cmd/stored_metadata_name.h"
#include "pkg/base/ascii.h"

namespace vorerero::cmd {

namespace {

constexpr std::array<std::string_view, 7> supportedHeaders = {
    "content-type",        "cache-control",       "content-language", "content-encoding",
    "content-disposition", "x-amz-storage-class", "expires"};
constexpr std::array<std::string_view, 2> userMetadataKeyPrefixes = {"X-Amz-Meta-", "X-Vorerero-Meta-"};
constexpr std::array<std::string_view, 3> sseCopyKeys = {"X-Amz-Server-Side-Encryption",
                                                         "X-Amz-Server-Side-Encryption-Customer-Key-Md5",
                                                         "X-Amz-Server-Side-Encryption-Customer-Algorithm"};

// "aws-chunked" names the framing of the upload, not a coding of the
// object: as S3 does, the other codings are kept and nothing is stored when
// none remains.
std::string withoutChunkedCoding(const std::string& value) {
  std::string kept;
  bool dropped = false;
  size_t start = 0;
  // The last item ends at value.size(), and end + 1 then passes the size and ends the loop. "br,
  // aws-chunked, gzip" yields three items and leaves kept as "br, gzip".
  while (start <= value.size()) {
    size_t end = std::min(value.find(',', start), value.size());
    std::string_view coding = ascii::TrimOWS(std::string_view(value).substr(start, end - start));
    if (ascii::EqualFold(coding, "aws-chunked")) {
      dropped = true;
    } else if (!coding.empty()) {
      if (!kept.empty()) kept += ", ";
      kept += coding;
    }
    start = end + 1;
  }
  // Without the framing name the value goes back as sent, so "gzip,br" is not respaced.
  return dropped ? kept : value;
}

template <class Map>
Error fillFromMap(const Context& ctx, const Map* src, Metadata& metadata) {
  if (src == nullptr) {
    logger::LogIf(ctx, errBadArguments);
    return errBadArguments;
  }
  for (std::string_view supported : supportedHeaders) {
    auto it = src->find(http::CanonicalHeaderKey(supported));
    // The canonical form finds a header such as Content-Type; the lower-case form catches a query
    // parameter written content-type.
    if (it == src->end()) it = src->find(std::string(supported));
    if (it == src->end() || it->second.empty()) continue;
    std::string value = http::SanitizeHeaderValue(it->second.front());
    if (supported == "content-encoding" && !value.empty()) {
      value = withoutChunkedCoding(value);
      if (value.empty()) continue;
    }
    metadata[std::string(supported)] = std::move(value);
  }
  for (const auto& [key, values] : *src) {
    std::string lower = toLowerUnicode(key);
    for (std::string_view prefix : userMetadataKeyPrefixes) {
      if (!lower.starts_with(toLowerUnicode(prefix))) continue;
      // break leaves the prefix loop, so this key is dropped and the scan goes on with the next.
      if (!http::ValidHeaderFieldName(key)) break;
      std::string joined;
      // User metadata keeps all its values, while a standard header above keeps just its first.
      for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
      metadata[key] = http::SanitizeHeaderValue(joined);
      break;
    }
  }
  return {};
}

}  // namespace

std::string storedMetadataName(std::string_view name) {
  for (std::string_view supported : supportedHeaders) {
    if (ascii::EqualFold(name, supported)) return std::string(supported);
  }
  return http::CanonicalHeaderKey(name);
}

Error extractMetadataFromMap(const Context& ctx, const http::Values* src, Metadata& metadata) {
  return fillFromMap(ctx, src, metadata);
}

Error extractMetadataFromMap(const Context& ctx, const http::Header* src, Metadata& metadata) {
  return fillFromMap(ctx, src, metadata);
}

Result<Metadata> extractMetadata(const Context& ctx, const http::Request& r) {
  Metadata metadata;
  const http::Values query = r.URL.Query();
  if (Error err = extractMetadataFromMap(ctx, &query, metadata)) return Unexpected(err);
  if (Error err = extractMetadataFromMap(ctx, &r.Header, metadata)) return Unexpected(err);
  // Set after both sources, so the default cannot replace a type the client sent.
  if (!metadata.contains("content-type")) metadata["content-type"] = std::string(defaultContentType);
  return metadata;
}

bool isMetadataDirectiveValid(const http::Header& h) {
  auto it = h.find("X-Amz-Metadata-Directive");
  if (it == h.end()) return true;
  // A header present without values counts as the empty string and is invalid, unlike an absent
  // one.
  std::string v = it->second.empty() ? std::string() : it->second.front();
  return v == "COPY" || v == "REPLACE";
}

Result<Metadata> getCpObjMetadataFromHeader(const Context& ctx, const http::Request& r, const Metadata& srcMeta) {
  // The match is exact: "replace" takes the copy branch, since isMetadataDirectiveValid is not
  // called here.
  if (http::HeaderGet(r.Header, "X-Amz-Metadata-Directive") == "REPLACE") return extractMetadata(ctx, r);
  Metadata copy = srcMeta;
  for (std::string_view k : sseCopyKeys) copy.erase(std::string(k));
  // A copy is written decrypted: a sealed key carried over would mark
  // plaintext as encrypted, and no key could read it.
  for (std::string_view k : crypto::kEncryptionKeys) copy.erase(std::string(k));
  return copy;
}

}  // namespace vorerero::cmd
