/*
 * Writes the text forms of key contexts and key records. The context's text follows the key id in
 * the label, so changing its order or punctuation changes the label for the same inputs.
 */
#include "pkg/secrets/kms/kms.h"

#include <nlohmann/json.hpp>

#include "pkg/conf/json.h"

namespace vorerero::kms {

std::string KeyContextText(const KeyContext& c) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : c) {  // std::map orders keys by byte value
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":\"";
    out += v;
    out += '"';
  }
  out += '}';
  return out;
}

std::string prepareLabel(const std::string& keyID, const KeyContext& c) { return keyID + KeyContextText(c); }

std::string Key::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["activated"] = conf::FormatTime(Activated);
  if (!Version.empty()) j["version"] = Version;
  if (Deactivated != std::chrono::system_clock::time_point{}) j["deactivated"] = conf::FormatTime(Deactivated);
  // Invalid UTF-8 is replaced; with the default handler dump would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vorerero::kms
