// Name rules of the S3 client.
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace s3client::s3utils {

using vorerero::Error;

// The bucket-name check behind both forms: none for a valid name, else an
// error whose message names the first rule broken ("Bucket name cannot be
// empty", "... shorter than 3 characters", "... longer than 63
// characters", "... cannot be an ip address", "... contains invalid
// characters"). strict allows only lower-case letters, digits, "." and "-";
// relaxed also upper case throughout and "_" and ":" inside.
Error checkBucketNameCommon(std::string_view bucketName, bool strict);

inline Error CheckValidBucketName(std::string_view bucketName) { return checkBucketNameCommon(bucketName, false); }
inline Error CheckValidBucketNameStrict(std::string_view bucketName) {
  return checkBucketNameCommon(bucketName, true);
}

}  // namespace s3client::s3utils
