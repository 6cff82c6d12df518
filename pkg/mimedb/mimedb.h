// Content types by file-name extension.
#pragma once

#include <string>
#include <string_view>

namespace vorerero::mimedb {

// The content type registered for ext (with or without one leading dot, any
// letter case); "application/octet-stream" for an empty or unknown one.
// Thread safety: any thread.
std::string TypeByExtension(std::string_view ext);

}  // namespace vorerero::mimedb
