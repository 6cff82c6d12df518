// Upload metadata some S3-compatible providers cannot store.
#pragma once

#include <regex>
#include <string_view>

namespace vorerero::bridge::router {

// A user-metadata header in canonical form ("X-Amz-Meta-Color").
extern const std::regex metaHeaderPattern;

// True for a metadata key that a provider refusing "_" in metadata names
// cannot take: its canonical form is a metadata header and the key itself
// holds "_". Such an upload fails with UnsupportedMetadata.
bool unsupportedMetadataKey(std::string_view key);

}  // namespace vorerero::bridge::router
