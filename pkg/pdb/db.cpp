#include "pkg/pdb/db.h"

namespace vorerero::pdb {

std::string_view FlavorName(Flavor f) { return f == Flavor::kCockroachDB ? "cockroachdb" : "postgres"; }

}  // namespace vorerero::pdb
