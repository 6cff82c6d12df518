/*
 * Serves the embedded console files over HTTP. Start-up installs a table of files, and each
 * request takes the current table as a snapshot, resolves its path in it, and sends the bytes,
 * compressed if the client accepts that. The two handlers at the end adapt this to the console's
 * routes by rewriting the request path for the duration of the call and putting it back
 * afterwards.
 */
#include "cmd/runtime/assets.h"

#include <zlib.h>

#include <atomic>

#include "pkg/base/ascii.h"
#include "pkg/mimedb/mimedb.h"

namespace vorerero::cmd {

namespace {

// The table is never edited in place: a new one replaces the whole pointer, so a request that
// loaded the old one keeps reading it undisturbed. It starts as an empty table, not null, so
// lookups before installation just find nothing.
std::atomic<std::shared_ptr<const embeddedFiles>>& installed() {
  static std::atomic<std::shared_ptr<const embeddedFiles>> files{std::make_shared<const embeddedFiles>()};
  return files;
}

// q=0 (in any spelling of zero) refuses the coding.
bool refused(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = ascii::TrimOWS(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // Parameters other than q are skipped; the first q found decides.
    if (p.size() < 2 || ascii::Lower(p[0]) != 'q' || p[1] != '=') continue;
    std::string_view v = ascii::TrimOWS(p.substr(2));
    if (v.empty() || v.front() != '0') return false;
    v.remove_prefix(1);
    if (!v.empty() && v.front() == '.') v.remove_prefix(1);
    // After the leading "0" and an optional ".", only zeros may remain: "0.000" refuses the
    // coding, "0.5" leaves "5" and does not.
    return v.find_first_not_of('0') == std::string_view::npos;
  }
  return false;
}

const std::string kNotFound = "404 page not found\n";

// Scripts, styles and connections from the console's own origin only; no
// inline script, no plug-in, no framing.
const std::string kConsolePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

constexpr std::string_view kConsolePrefix = "/vorerero";

}  // namespace

void setEmbeddedAssets(embeddedFiles files) {
  installed().store(std::make_shared<const embeddedFiles>(std::move(files)));
}

assetFileSystem assetFS() { return assetFileSystem(installed().load()); }

// Leading slashes are dropped because embedded names have none. The name is then tried as a file,
// and after that as a directory: "/" becomes "index.html", and "docs" falls back to
// "docs/index.html".
Result<assetFile> assetFileSystem::Open(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Embedded names are clean; ".." or "." segments name nothing.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return Unexpected(errors::New("file does not exist"));
    start = end + 1;
  }
  std::string name(path);
  if (name.empty() || name.back() == '/') name += "index.html";
  auto it = files_->find(name);
  // A directory opens its index document.
  if (it == files_->end()) it = files_->find(name + "/index.html");
  if (it == files_->end()) return Unexpected(errors::New("file does not exist"));
  return assetFile{.Name = it->first, .Data = it->second};
}

// The client's order decides, not its q values: the first known coding that is not refused wins,
// so "br, deflate;q=0.5, gzip" gives "deflate". An empty result means the body goes out as it is.
std::string pickEncoding(std::string_view acceptEncoding) {
  while (!acceptEncoding.empty()) {
    size_t comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = ascii::TrimOWS(item.substr(0, semi));
    std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    for (const char* known : {"gzip", "deflate"}) {
      // Returns the lower-case spelling from the list, whatever case the client used, because
      // compressBody compares it with "gzip" exactly.
      if (ascii::EqualFold(coding, known) && !refused(params)) return known;
    }
  }
  return "";
}

// In HTTP, "deflate" means the zlib format, not a bare deflate stream, so that coding keeps the
// zlib wrapper.
std::string compressBody(std::string_view encoding, std::string_view data) {
  z_stream zs{};
  // 15 bits of window; +16 asks for the gzip wrapper instead of zlib's.
  const int windowBits = encoding == "gzip" ? 15 + 16 : 15;
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // The bound fits the whole stream, so one call finishes it.
  deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case; cut it to the bytes really produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void serveAsset(const assetFileSystem& fs, http::ResponseWriter& w, const http::Request& r) {
  if (r.Method != "GET" && r.Method != "HEAD") {
    http::HeaderSet(w.Headers(), "Allow", "GET, HEAD");
    w.WriteHeader(405);
    return;
  }
  auto file = fs.Open(r.URL.Path);
  if (!file) {
    http::HeaderSet(w.Headers(), "Content-Type", "text/plain; charset=utf-8");
    http::HeaderSet(w.Headers(), "X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    (void)w.Write(kNotFound);
    return;
  }
  std::string_view name = file->Name;
  // A dot counts only within the last path component: "static/index.1a2b.css" gives ".css", while
  // "v1.2/readme" has no extension.
  size_t dot = name.rfind('.');
  std::string_view ext =
      dot == std::string_view::npos || (name.rfind('/') != std::string_view::npos && dot < name.rfind('/'))
          ? std::string_view()
          : name.substr(dot);
  std::string type = mimedb::TypeByExtension(ext);
  if (type.starts_with("text/html")) http::HeaderSet(w.Headers(), "Content-Security-Policy", kConsolePolicy);
  http::HeaderSet(w.Headers(), "Content-Type", type);
  // Set even when the reply is not compressed, so that a cache does not give one client's coding
  // to another.
  http::HeaderAdd(w.Headers(), "Vary", "Accept-Encoding");
  std::string encoding = pickEncoding(http::HeaderGet(r.Header, "Accept-Encoding"));
  // HEAD builds the body as well, so its Content-Length equals that of the matching GET; only the
  // write at the end is skipped.
  std::string body = encoding.empty() ? std::string(file->Data) : compressBody(encoding, file->Data);
  if (!encoding.empty()) http::HeaderSet(w.Headers(), "Content-Encoding", encoding);
  http::HeaderSet(w.Headers(), "Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.Method == "GET") (void)w.Write(body);
}

// Whatever path was asked for, the console's root is served, which ends up at index.html. The path
// is left changed here; consoleIndexHandler restores it.
void indexHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  r.URL.Path = "/vorerero/";
  handler(w, r);
}

assetHandler consoleAssetServer() {
  return [](http::ResponseWriter& w, http::Request& r) {
    // The path is put back: handlers around this one (the request log) read it.
    std::string routed = r.URL.Path;
    // rest views the saved copy, not the request's own path, which is overwritten just below.
    std::string_view rest = routed;
    if (rest.starts_with(kConsolePrefix)) rest.remove_prefix(kConsolePrefix.size());
    r.URL.Path = rest;
    serveAsset(assetFS(), w, r);
    r.URL.Path = std::move(routed);
  };
}

assetHandler consoleIndexHandler() {
  // The path is saved at this level too, since the inner asset handler only restores the
  // "/vorerero/" it was given.
  return [index = IndexHandler{{consoleAssetServer()}}](http::ResponseWriter& w, http::Request& r) {
    std::string routed = r.URL.Path;
    index.ServeHTTP(w, r);
    r.URL.Path = std::move(routed);
  };
}

}  // namespace vorerero::cmd
