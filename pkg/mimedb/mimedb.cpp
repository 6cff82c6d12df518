#include "pkg/mimedb/mimedb.h"

#include "pkg/mimedb/table.h"

namespace vorerero::mimedb {

std::string TypeByExtension(std::string_view ext) {
  static constexpr std::string_view kDefault = "application/octet-stream";
  if (ext.starts_with('.')) ext.remove_prefix(1);
  if (ext.empty()) return std::string(kDefault);
  std::string key(ext);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = mimeTypeTable().find(key);
  return std::string(it == mimeTypeTable().end() ? kDefault : it->second);
}

}  // namespace vorerero::mimedb
