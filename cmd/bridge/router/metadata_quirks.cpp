/*
 * Spots metadata keys with an underscore by a cheap check first, then a match on the canonical
 * form.
 */
#include "cmd/bridge/router/metadata_quirks.h"

#include "s3client/pkg/http/header.h"

namespace vorerero::bridge::router {

bool isUserMetadataHeader(std::string_view canonical) {
  // Searching from index 2 leaves out the dash of "X-", so "X-Meta-Color" does not match.
  return canonical.starts_with("X-") && canonical.find("-Meta-", 2) != std::string_view::npos;
}

bool unsupportedMetadataKey(std::string_view key) {
  if (key.find('_') == std::string_view::npos) return false;
  return isUserMetadataHeader(s3client::http::CanonicalHeaderKey(key));
}

}  // namespace vorerero::bridge::router
