// Reading a bucket-policy document as JSON. Repeated "Action" and
// "Resource" members of one object are all kept, in document order, so that
// the statement reader can merge them; any other repeated member keeps its
// last value.
#pragma once

#include <istream>
#include <string_view>

#include "pkg/policy/common.h"

namespace vorerero::policy {

// The whole text as one JSON value.
Result<Json> readJSONText(std::string_view text);
// One JSON value from the stream; what follows it is not read.
Result<Json> readJSONStream(std::istream& in);

}  // namespace vorerero::policy
