// What the S3 layer tells the IAM service about buckets.
#pragma once

#include <string>

namespace vorerero::iamsys {

// The bucket is gone: its bucket-policy record goes too, in the background,
// once the IAM service runs; before that nothing happens.
void OnBucketDeleted(const std::string& bucket);

}  // namespace vorerero::iamsys
