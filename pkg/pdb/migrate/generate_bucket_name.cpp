#include "pkg/pdb/migrate/generate_bucket_name.h"

#include "pkg/base/encoding.h"
#include "pkg/base/random.h"
#include "pkg/pdb/migrate/system_rows.h"

namespace vorerero::pdb::migrate {

// The random source aborts rather than fail, so there is no error to return.
std::string generateBucketName(std::string_view virtual_bucket_name) {
  return std::string(BucketNamePrefix(virtual_bucket_name)) + "-" + encoding::HexEncode(random::Bytes(8));
}

}  // namespace vorerero::pdb::migrate
