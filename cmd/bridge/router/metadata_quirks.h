// Upload metadata some S3-compatible providers cannot store.
#pragma once

#include <string_view>

namespace vorerero::bridge::router {

// True for a header name in canonical form that carries user metadata: it
// begins with "X-" and holds "-Meta-" from its third character on, with any
// vendor word between ("X-Amz-Meta-Color", "X-Oss-Meta-Color").
bool isUserMetadataHeader(std::string_view canonical);

// True for a metadata key that a provider refusing "_" in metadata names
// cannot take: its canonical form is a metadata header and the key itself
// holds "_". Such an upload fails with UnsupportedMetadata.
bool unsupportedMetadataKey(std::string_view key);

}  // namespace vorerero::bridge::router
