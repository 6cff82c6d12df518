// Content types by file-name extension.
#pragma once

#include <string>
#include <string_view>

namespace vorerero::mimedb {

// The content type for an extension (one leading "." optional, letters in
// any case); "application/octet-stream" for an empty or unknown one.
// Thread safety: read-only table, safe from any thread.
std::string TypeByExtension(std::string_view extension);

}  // namespace vorerero::mimedb
