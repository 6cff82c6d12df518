/*
 * Keeps every embedded file in two shapes: a flat map by full path, which answers Asset, AssetInfo
 * and FilesBelow, and a tree of path components, which answers AssetDir. The constructor fills
 * both from the same table, and the const lookups only read them.
 */
#include "cmd/runtime/asset_store.h"

#include <algorithm>

namespace vorerero::cmd {

namespace {

std::string withSlashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

assetStore::assetStore(const std::vector<embeddedFile>& files, std::chrono::sys_seconds modTime) : modTime_(modTime) {
  for (const auto& f : files) {
    // A repeated name keeps its first bytes, since emplace does not overwrite. The bytes stay
    // views into the caller's data.
    files_.emplace(std::string(f.name), f.bytes);
    node* at = &root_;
    std::string_view rest = f.name;
    while (true) {
      size_t slash = rest.find('/');
      // Creates the component's node or reuses it; with no slash left, substr takes the whole
      // rest, and that last node becomes the file.
      at = &at->children[std::string(rest.substr(0, slash))];
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    at->isFile = true;
  }
}

Result<std::string_view> assetStore::Asset(std::string_view path) const {
  auto it = files_.find(withSlashes(path));
  if (it == files_.end()) return Unexpected(errors::Errorf("Asset {} not found", path));
  return it->second;
}

Result<bindataFileInfo> assetStore::AssetInfo(std::string_view path) const {
  auto it = files_.find(withSlashes(path));
  if (it == files_.end()) return Unexpected(errors::Errorf("AssetInfo {} not found", path));
  return bindataFileInfo(it->first, static_cast<int64_t>(it->second.size()), modTime_);
}

Result<std::vector<std::string>> assetStore::AssetDir(std::string_view path) const {
  const node* at = &root_;
  if (!path.empty()) {
    // Every component counts, empty ones too: "dist/" names nothing.
    std::string clean = withSlashes(path);
    std::string_view rest = clean;
    while (true) {
      size_t slash = rest.find('/');
      auto it = at->children.find(rest.substr(0, slash));
      if (it == at->children.end()) return Unexpected(errors::Errorf("Asset {} not found", path));
      at = &it->second;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  // The walk ends on a file as readily as on a directory, so files are turned away here.
  if (at->isFile) return Unexpected(errors::Errorf("Asset {} not found", path));
  std::vector<std::string> names;
  names.reserve(at->children.size());
  for (const auto& [name, child] : at->children) names.push_back(name);
  return names;
}

embeddedFiles assetStore::FilesBelow(std::string_view prefix) const {
  // The added slash keeps "dist" from matching "distant/a.js", and its length is cut off too:
  // "dist/static/logo.svg" becomes "static/logo.svg".
  std::string dir = std::string(prefix) + "/";
  embeddedFiles out;
  for (const auto& [name, bytes] : files_) {
    if (name.starts_with(dir)) out.emplace(name.substr(dir.size()), std::string(bytes));
  }
  return out;
}

}  // namespace vorerero::cmd
