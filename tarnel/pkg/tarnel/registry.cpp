#include "tarnel/pkg/tarnel/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace tarnel {
namespace {

struct parserRegistry {
  std::shared_mutex mu;  // guards parsers
  std::map<std::string, PluginMetadataParser, std::less<>> parsers;
};

// Function-local so that registrations from other files' static
// initialisers find it constructed.
parserRegistry& registry() {
  static parserRegistry r;
  return r;
}

}  // namespace

void RegisterPlugin(std::string name, PluginMetadataParser parser) {
  parserRegistry& r = registry();
  std::unique_lock lock(r.mu);
  r.parsers[std::move(name)] = std::move(parser);
}

namespace detail {

std::optional<PluginMetadataParser> lookupPlugin(std::string_view name) {
  parserRegistry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.parsers.find(name);
  if (it == r.parsers.end()) return std::nullopt;
  return it->second;
}

}  // namespace detail
}  // namespace tarnel
