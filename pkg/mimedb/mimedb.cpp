/*
 * Turns an extension into a content type by one lookup in a shared read-only table.
 */
#include "pkg/mimedb/mimedb.h"

#include "pkg/base/ascii.h"
#include "pkg/mimedb/table.h"

namespace vorerero::mimedb {

std::string TypeByExtension(std::string_view ext) {
  static constexpr std::string_view kDefault = "application/octet-stream";
  // Only one dot goes: "..jpg" is looked up as ".jpg" and misses.
  if (ext.starts_with('.')) ext.remove_prefix(1);
  if (ext.empty()) return std::string(kDefault);
  auto it = mimeTypeTable().find(ascii::ToLower(ext));
  return std::string(it == mimeTypeTable().end() ? kDefault : it->second);
}

}  // namespace vorerero::mimedb
