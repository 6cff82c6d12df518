// Endpoint, name and encoding rules of the S3 client: which provider an
// endpoint belongs to (and the region in its host), whether a bucket may be
// a virtual host, valid host, bucket and object names, and the encodings of
// request paths, queries and object tags.
//
// Thread safety: every function may be called from any thread; the compiled
// patterns are shared read-only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"
#include "s3client/pkg/http/url.h"

namespace s3client::s3utils {

using http::URL;

// Provider hosts and domains written into the rules.
inline constexpr std::string_view kAmazonS3Host = "s3.amazonaws.com";
inline constexpr std::string_view kAmazonS3ExternalHost = "s3-external-1.amazonaws.com";
inline constexpr std::string_view kAmazonS3VirtualHostDomain = ".s3.amazonaws.com";
inline constexpr std::string_view kGoogleStorageHost = "storage.googleapis.com";
inline constexpr std::string_view kGoogleAPIDomain = "googleapis.com";
inline constexpr std::string_view kAlibabaDomain = "aliyuncs.com";

bool IsValidDomain(std::string_view host);
bool IsVirtualHostSupported(const URL& endpoint, std::string_view bucket);
bool IsAmazonEndpoint(const URL& endpoint);
bool IsGoogleEndpoint(const URL& endpoint);
bool IsAliyunOSSEndpoint(const URL& endpoint);
bool IsAmazonGovCloudEndpoint(const URL& endpoint);
bool IsAmazonFIPSGovCloudEndpoint(const URL& endpoint);
// The region written in the host, or "".
std::string GetRegionFromURL(const URL& endpoint);
// (true, region) for a DigitalOcean Spaces host.
std::pair<bool, std::string> IsDigitalOceanEndpoint(const URL& endpoint);
std::string ReplaceDigitalOceanRegion(std::string_view host, std::string_view region);
bool IsAlibabaEndpoint(const URL& endpoint);
bool IsWasabiEndpoint(const URL& endpoint);
bool IsHuaweiEndpoint(const URL& endpoint);

// Percent-encodes for a request path; "/" and unreserved characters stay.
std::string EncodePath(std::string_view path);
// s with each '/' escaped as %2F, as a query value carries it.
std::string PercentEncodeSlash(std::string_view s);
// Names sorted, names and values path-encoded with "/" as %2F.
std::string QueryEncode(const http::Values& values);
std::string TagEncode(const std::map<std::string, std::string>& tags);
std::map<std::string, std::string> TagDecode(std::string_view text);

// Bucket names with the relaxed rules (upper case, "_" and ":" inside).
vorerero::Error CheckValidBucketName(std::string_view bucket);
// Bucket names with the strict rules (lower case, digits, "." and "-").
vorerero::Error CheckValidBucketNameStrict(std::string_view bucket);
// The check behind both; exported for the server's name rules.
vorerero::Error checkBucketNameCommon(std::string_view bucket, bool strict);
vorerero::Error CheckValidObjectName(std::string_view object);
vorerero::Error CheckValidObjectNamePrefix(std::string_view prefix);

}  // namespace s3client::s3utils
