#pragma once

#include <string_view>
#include <unordered_map>

namespace vorerero::mimedb {

// Extension (lower case, no dot) to content type; read-only.
const std::unordered_map<std::string_view, std::string_view>& mimeTypeTable();

}  // namespace vorerero::mimedb
