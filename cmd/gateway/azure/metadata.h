// S3 object metadata as Azure blob metadata and content properties, and
// back, and the ETag an object shows.
//
// Azure metadata names are identifiers: the S3 name's "X-Amz-Meta-" goes,
// "_" is written "__" and "-" is written "_" (x-amz-meta-a_b-c is stored
// as A__b_C); reading reverses it on the lower-case name the service
// returns.
#pragma once

#include <string>
#include <utility>

#include "cmd/gateway/azure/blob_client.h"
#include "cmd/http_header.h"
#include "pkg/base/error.h"

namespace vorerero::cmd::azure {

struct AzureProperties {
  BlobMetadata Metadata;
  ContentProperties Content;
};

// UnsupportedMetadata when any key contains "--". Keys that are neither
// user metadata nor a content property are dropped.
Result<AzureProperties> s3MetaToAzureProperties(const Metadata& s3Meta);
// UnsupportedMetadata unless s3MetaToAzureProperties takes s3Meta and
// every name it makes is one the service takes (a C# identifier: a letter
// or "_", then letters, digits and "_"). For a multipart upload, whose
// metadata reaches the service only with the completion.
Error checkAzureMetadataNames(const Metadata& s3Meta);
Metadata azurePropertiesToS3Meta(const BlobMetadata& meta, const ContentProperties& props);

// The entry a large object's whole-content MD5 (hex) is stored under.
inline constexpr std::string_view kMD5SumMeta = "x-amz-meta-md5sum";

// The object's ETag: the hex of its Content-MD5, else its "md5sum"
// metadata (then removed from meta), else the service's Etag with "-1".
std::string azureETag(const std::string& serviceEtag, const std::string& contentMD5, BlobMetadata* meta);

}  // namespace vorerero::cmd::azure
