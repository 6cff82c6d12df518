// The process-wide registry of metadata parsers, by plugin name: the coder
// of a stored object is rebuilt from the metadata stored with it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "tarnel/pkg/tarnel/coder_plugin.h"

namespace tarnel {

// Rebuilds a coder plugin from the plugin data of stored coder metadata.
// The data may come from another machine: a parser refuses what it cannot
// bound.
using PluginMetadataParser = std::function<vorerero::Result<std::shared_ptr<CoderPlugin>>(std::string_view pluginData)>;

// Stores the parser under name, replacing an earlier one of that name.
// Called while the process initialises. Thread safety: any thread.
void RegisterPlugin(std::string name, PluginMetadataParser parser);

namespace detail {
// The parser registered under name, if any.
std::optional<PluginMetadataParser> lookupPlugin(std::string_view name);
}  // namespace detail

}  // namespace tarnel
