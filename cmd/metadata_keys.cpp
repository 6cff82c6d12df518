/*
 * Copies a plain string map without the entries whose exact key is listed in keyNames; an empty
 * list copies the whole map.
 */
#include "cmd/metadata_keys.h"

namespace vorerero::cmd {

std::map<std::string, std::string> cleanMetadataKeys(const std::map<std::string, std::string>& metadata,
                                                     std::span<const std::string_view> keyNames) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : metadata) {
    if (std::ranges::find(keyNames, std::string_view(k)) == keyNames.end()) out.emplace(k, v);
  }
  return out;
}

}  // namespace vorerero::cmd
