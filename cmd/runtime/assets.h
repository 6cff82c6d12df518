// The web console's embedded files: a read-only file system rooted at
// "dist", the file server over it behind gzip/deflate compression, and the
// index handler that answers every path with the entry document.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// The files, by path below "dist" ("index.html", "static/app.js").
using embeddedFiles = std::map<std::string, std::string, std::less<>>;

// Installs the files the console package embeds; called once at start-up,
// before the routes are served.
void setEmbeddedAssets(embeddedFiles files);

// An opened file: its name below "dist" and its contents.
struct assetFile {
  std::string Name;
  std::string_view Data;
};

class assetFileSystem {
 public:
  explicit assetFileSystem(std::shared_ptr<const embeddedFiles> files) : files_(std::move(files)) {}
  // The file at path ("/" separated, leading "/" optional); a directory
  // (the root included) opens its "index.html". Error for none.
  Result<assetFile> Open(std::string_view path) const;

 private:
  std::shared_ptr<const embeddedFiles> files_;
};

// A new file system over the installed files.
assetFileSystem assetFS();

using assetHandler = std::function<void(http::ResponseWriter& w, http::Request& r)>;

// Answers GET and HEAD with the file at the request's path, typed by its
// extension and compressed as the client's "Accept-Encoding" asks (gzip or
// deflate, default level); "404 page not found" for a missing file, 405 for
// another method. Pages carry a Content-Security-Policy that lets only the
// shipped files run: the console keeps its token where any script could
// read it.
void serveAsset(const assetFileSystem& fs, http::ResponseWriter& w, const http::Request& r);

// The encoding serveAsset picks: the first of "gzip" and "deflate" that the
// header accepts (not with q=0), else "".
std::string pickEncoding(std::string_view acceptEncoding);
// data compressed for encoding ("gzip": gzip format, "deflate": zlib
// format).
std::string compressBody(std::string_view encoding, std::string_view data);

// Every path it gets becomes "/vorerero/" before the wrapped handler runs.
struct indexHandler {
  assetHandler handler;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
};
struct IndexHandler : indexHandler {};

// The console routes' handlers over the installed files: "AssetServer"
// serves the path without its "/vorerero" prefix, "IndexHandler" answers
// every path with the entry document.
assetHandler consoleAssetServer();
assetHandler consoleIndexHandler();

}  // namespace vorerero::cmd
