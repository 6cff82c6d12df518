#include "pkg/conf/query.h"

namespace vorerero::conf::detail {

Error selectFailed(const Error& err) { return errors::Errorf("SELECT query failed: {}", err); }

}  // namespace vorerero::conf::detail
