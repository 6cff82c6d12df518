// generateBucketName: an upstream bucket name for a virtual bucket: its
// first 32 bytes, a hyphen and 16 lower-case hex digits of 8 random bytes.
#pragma once

#include <string>
#include <string_view>

namespace vorerero::pdb::migrate {

std::string generateBucketName(std::string_view virtual_bucket_name);

}  // namespace vorerero::pdb::migrate
