#include "cmd/bridge/router/metadata_quirks.h"

#include "s3client/pkg/http/header.h"

namespace vorerero::bridge::router {

const std::regex metaHeaderPattern("^X-(.*?)-Meta-(.*?)");

bool unsupportedMetadataKey(std::string_view key) {
  if (key.find('_') == std::string_view::npos) return false;
  return std::regex_search(s3client::http::CanonicalHeaderKey(key), metaHeaderPattern);
}

}  // namespace vorerero::bridge::router
