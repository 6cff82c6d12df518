// Encoded JSON text made safe inside HTML, as the standard encoders write
// it: "<", ">", "&", U+2028 and U+2029 become \u escapes. They only occur
// inside JSON strings, so the document stays valid and means the same.
#pragma once

#include <string>
#include <string_view>

namespace vorerero::encoding {

std::string JSONHTMLEscape(std::string_view json);

}  // namespace vorerero::encoding
