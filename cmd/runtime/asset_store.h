// The console's files as the build embeds them: a read-only table by full
// path ("dist/index.html") with a directory tree, read through exact-name
// lookups. Built once at start-up and never changed, so any number of
// requests may read it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/runtime/assets.h"
#include "pkg/base/error.h"

namespace vorerero::cmd {

// What a lookup tells about one embedded file; never a directory.
class bindataFileInfo {
 public:
  bindataFileInfo(std::string name, int64_t size, std::chrono::sys_seconds modTime)
      : name_(std::move(name)), size_(size), modTime_(modTime) {}
  const std::string& Name() const { return name_; }
  int64_t Size() const { return size_; }
  // Every embedded file is 0664.
  uint32_t Mode() const { return 0664; }
  std::chrono::sys_seconds ModTime() const { return modTime_; }
  bool IsDir() const { return false; }

 private:
  std::string name_;
  int64_t size_;
  std::chrono::sys_seconds modTime_;
};

struct embeddedFile {
  std::string_view name;  // full path, "/" separated
  std::string_view bytes;
};

class assetStore {
 public:
  // files must outlive the store (the generated table is static data).
  assetStore(const std::vector<embeddedFile>& files, std::chrono::sys_seconds modTime);

  // Names are exact after "\" becomes "/": no leading or trailing "/", no
  // "." or ".." handling, case-sensitive. Errors name the path as given.
  Result<std::string_view> Asset(std::string_view path) const;
  Result<bindataFileInfo> AssetInfo(std::string_view path) const;
  // The child names of the directory at path ("" is the root); an error for
  // a missing path and for a file.
  Result<std::vector<std::string>> AssetDir(std::string_view path) const;

  // The files below the directory prefix ("dist"), named relative to it.
  embeddedFiles FilesBelow(std::string_view prefix) const;

 private:
  struct node {
    bool isFile = false;
    std::map<std::string, node, std::less<>> children;
  };
  std::map<std::string, std::string_view, std::less<>> files_;
  node root_;
  std::chrono::sys_seconds modTime_;
};

// The table generated from browser/dist at build time.
const assetStore& embeddedAssetStore();

// The lookups over the generated table.
Result<std::string_view> Asset(std::string_view path);
Result<bindataFileInfo> AssetInfo(std::string_view path);
Result<std::vector<std::string>> AssetDir(std::string_view path);

// Hands the generated table's "dist" files to setEmbeddedAssets; start-up
// calls it once, before the console routes are served.
void installEmbeddedConsole();

}  // namespace vorerero::cmd
