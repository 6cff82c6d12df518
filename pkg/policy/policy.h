// A bucket-policy document. Only its type is needed by the object layer's
// signatures so far; the access-policy package gives it its statements.
#pragma once

namespace vorerero::policy {

struct Policy {};

}  // namespace vorerero::policy
