// Header and metadata names between the S3 dialect (X-Amz-...) and Alibaba
// OSS's (X-Oss-...). Every function builds a new map and leaves its input
// alone; names come out in canonical form (a name with a byte a header
// cannot hold keeps its spelling), so two spellings of one name in the
// input give one entry, the values of the later spelling in the map's
// order, as the S3 client would send. An entry without values counts as
// absent and is not written.
#pragma once

#include <string>
#include <string_view>

#include "cmd/http_header.h"
#include "s3client/pkg/http/header.h"

namespace vorerero::bridge::router {

// Request headers in the OSS dialect: metadata, ACL, encryption, copy source
// and its conditions renamed; If-Match and the copy ETag conditions upper
// case (OSS's ETags are); the copy-source modified-since condition and the
// storage class dropped.
s3client::http::Header amzToOssHeaders(const s3client::http::Header& h);
// "X-Oss-Meta-..." to "X-Amz-Meta-...", any other name canonical.
std::string translateOSSHeader(std::string_view name);
s3client::http::Header ossToAmzHeaders(const s3client::http::Header& h);
// Keys through translateOSSHeader; "X-Amz-Storage-Class" dropped when it is
// exactly "STANDARD".
cmd::Metadata translateUserDefinedMetadata(const cmd::Metadata& metadata);
// Drops a STANDARD storage class, a streaming payload hash (a plain one is
// kept upper case) and an "aws-chunked" Content-Encoding.
s3client::http::Header cleanOSSRequestHeaders(const s3client::http::Header& h);
// Drops a STANDARD storage class; the ETag lower case.
s3client::http::Header cleanReturnedOSSHeaders(const s3client::http::Header& h);

}  // namespace vorerero::bridge::router
