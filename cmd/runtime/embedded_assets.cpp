// The lookups over the table generated from browser/dist; linked only where
// that table is (the server), so the store's tests build without npm.
#include "cmd/runtime/asset_store.h"

namespace vorerero::cmd {

Result<std::string_view> Asset(std::string_view path) { return embeddedAssetStore().Asset(path); }
Result<bindataFileInfo> AssetInfo(std::string_view path) { return embeddedAssetStore().AssetInfo(path); }
Result<std::vector<std::string>> AssetDir(std::string_view path) { return embeddedAssetStore().AssetDir(path); }

void installEmbeddedConsole() { setEmbeddedAssets(embeddedAssetStore().FilesBelow("dist")); }

}  // namespace vorerero::cmd
