// The description of one request for the client to build and sign.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/io.h"
#include "s3client/pkg/http/header.h"
#include "s3client/pkg/http/url.h"

namespace s3client {

struct RequestMetadata {
  bool PresignURL = false;
  std::string BucketName;
  std::string ObjectName;
  http::Values QueryValues;
  http::Header CustomHeader;
  // Validity of a presigned URL, in seconds.
  int64_t Expires = 0;
  // The region of this request; empty means it is looked up.
  std::string BucketLocation;
  // Not owned: it must outlive the request, which never closes it.
  vorerero::io::Reader* ContentBody = nullptr;
  // 0: no body; negative: unknown length (sent chunked).
  int64_t ContentLength = 0;
  std::string ContentMD5Base64;
  // Empty means "UNSIGNED-PAYLOAD".
  std::string ContentSHA256Hex;
};

}  // namespace s3client
