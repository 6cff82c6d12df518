/*
 * Runs console file serving against a three-file table and checks the status, body and headers
 * each reply leaves in a ResponseRecorder. The fixture installs the table before a test and
 * empties it afterwards, because setEmbeddedAssets changes state the whole process shares.
 * Requests take two routes: straight into serveAsset through the get helper, or through the index
 * and prefix handlers that rewrite the path first. Compressed replies are inflated again with
 * zlib, so the test proves their content and not just their headers.
 */
#include "cmd/runtime/assets.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "pkg/http/testing/response_recorder.h"

namespace vorerero::cmd {
namespace {

// Inflates a gzip (windowBits 31) or zlib (15) stream.
std::string inflateBody(std::string_view data, int windowBits) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, windowBits), Z_OK);
  // The buffer holds 65536 bytes and Z_FINISH expects the whole stream to end in one call, so a
  // body that inflates to more fails the Z_STREAM_END check. The 4014-byte script used here fits
  // easily.
  std::string out(1 << 16, '\0');
  // The cast only satisfies zlib's pointer type; inflate reads its input and does not write it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out counts the bytes produced, so this cuts off the unused zero padding.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script is a long run of one letter, so compression is sure to shrink it;
    // "docs/index.html" makes "docs" a directory with its own entry page.
    setEmbeddedAssets({{"index.html", "<html>app</html>"},
                       {"static/app.js", std::string(4000, 'x') + "console.log(1)"},
                       {"docs/index.html", "<html>docs</html>"}});
  }
  // Leaves an empty table behind, so no later test sees these files.
  void TearDown() override { setEmbeddedAssets({}); }

  // Sends one request through serveAsset. An empty acceptEncoding leaves the header out
  // altogether, which stands for a client that names no encoding.
  http::testing::ResponseRecorder get(const std::string& path, const std::string& acceptEncoding = "",
                                      const std::string& method = "GET") {
    http::Request r;
    r.Method = method;
    r.URL.Path = path;
    if (!acceptEncoding.empty()) http::HeaderSet(r.Header, "Accept-Encoding", acceptEncoding);
    http::testing::ResponseRecorder w;
    serveAsset(assetFS(), w, r);
    return w;
  }
};

TEST_F(AssetsTest, FilesDirectoriesAndMisses) {
  struct Case {
    std::string path;
    int code;
    std::string body, type;
  };
  // "/docs" answers 200 with the page itself rather than a redirect to "/docs/". The path with
  // ".." must miss although "index.html" exists: dot segments are not resolved.
  std::vector<Case> cases = {
      {"/", 200, "<html>app</html>", "text/html"},
      {"/index.html", 200, "<html>app</html>", "text/html"},
      {"/docs", 200, "<html>docs</html>", "text/html"},
      {"/docs/", 200, "<html>docs</html>", "text/html"},
      {"/missing.css", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/static/../index.html", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = get(c.path);
    EXPECT_EQ(w.Code, c.code);
    EXPECT_EQ(w.Body, c.body);
    EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Content-Type"), c.type);
    EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Content-Encoding"), "");
  }
  auto js = get("/static/app.js");
  EXPECT_EQ(js.Code, 200);
  // Matched by substring, so the exact media type for scripts may vary.
  EXPECT_NE(http::HeaderGet(js.SentHeaders, "Content-Type").find("javascript"), std::string::npos);

  auto head = get("/index.html", "", "HEAD");
  EXPECT_EQ(head.Code, 200);
  EXPECT_EQ(head.Body, "");
  // HEAD sends no body but reports the length GET would send: "<html>app</html>" is 6 + 3 + 7 = 16
  // bytes.
  EXPECT_EQ(http::HeaderGet(head.SentHeaders, "Content-Length"), "16");
  EXPECT_EQ(get("/index.html", "", "PUT").Code, 405);
}

TEST_F(AssetsTest, CompressionFollowsAcceptEncoding) {
  struct Case {
    std::string accept, want;
  };
  // The header's own order decides, so "deflate, gzip" gives deflate. Names match whole and in
  // either case, which rules out "x-gzip"; a weight of zero refuses an encoding however it is
  // spelled, while 0.5 still accepts it.
  std::vector<Case> cases = {
      {"", ""},
      {"gzip", "gzip"},
      {"deflate, gzip", "deflate"},
      {"GZIP;q=0.5", "gzip"},
      {"gzip;q=0, deflate", "deflate"},
      {"gzip; q=0.000, deflate;q=0", ""},
      {"br, identity", ""},
      {"x-gzip", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(pickEncoding(c.accept), c.want);
  }

  const std::string original = std::string(4000, 'x') + "console.log(1)";
  // zlib takes 15 + 16 as the gzip wrapper and plain 15 as the zlib wrapper, so a body in the
  // wrong format fails to inflate.
  for (auto [encoding, windowBits] : {std::pair{"gzip", 31}, std::pair{"deflate", 15}}) {
    SCOPED_TRACE(encoding);
    auto w = get("/static/app.js", encoding);
    ASSERT_EQ(w.Code, 200);
    EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Content-Encoding"), encoding);
    // Caches need this to keep the compressed and plain replies apart.
    EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Vary"), "Accept-Encoding");
    // The length must be that of the compressed body, not of the 4014 original bytes.
    EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Content-Length"), std::to_string(w.Body.size()));
    EXPECT_LT(w.Body.size(), original.size());
    EXPECT_EQ(inflateBody(w.Body, windowBits), original);
  }
}

TEST_F(AssetsTest, IndexHandlerAnswersEveryPathWithTheEntryDocument) {
  // As routed: the prefix "/vorerero" is removed before the file server.
  IndexHandler index{{[](http::ResponseWriter& w, http::Request& r) {
    // Cuts nine characters without looking at them, which works because the wrapper has already
    // set the path to "/vorerero/"; what remains is "/", the root page.
    r.URL.Path = r.URL.Path.substr(std::string_view("/vorerero").size());
    serveAsset(assetFS(), w, r);
  }}};
  for (const char* path : {"/vorerero/buckets/b1", "/vorerero/static/app.js", "/anything"}) {
    SCOPED_TRACE(path);
    http::Request r;
    r.Method = "GET";
    r.URL.Path = path;
    http::testing::ResponseRecorder w;
    index.ServeHTTP(w, r);
    EXPECT_EQ(w.Code, 200);
    EXPECT_EQ(w.Body, "<html>app</html>");
  }
}

TEST_F(AssetsTest, ConsoleRoutesServeBelowTheirPrefix) {
  struct Case {
    std::string path;
    int code;
    std::string body;
    bool page;  // a page carries the script policy
  };
  const Case cases[] = {
      {"/vorerero/static/app.js", 200, std::string(4000, 'x') + "console.log(1)", false},
      {"/vorerero/", 200, "<html>app</html>", true},
      {"/vorerero/docs/", 200, "<html>docs</html>", true},
      {"/vorerero/static/none.js", 404, "404 page not found\n", false},
  };
  auto server = consoleAssetServer();
  auto index = consoleIndexHandler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request r;
    r.Method = "GET";
    r.URL.Path = c.path;
    http::testing::ResponseRecorder w;
    server(w, r);
    EXPECT_EQ(w.Code, c.code);
    EXPECT_EQ(w.Body, c.body);
    EXPECT_EQ(r.URL.Path, c.path);  // put back for the handlers around it
    auto policy = http::HeaderGet(w.SentHeaders, "Content-Security-Policy");
    if (c.page) {
      EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
      EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    } else {
      // Neither scripts nor the 404 reply carry the policy.
      EXPECT_EQ(policy, "");
    }
    // Every other console path gets the shell, under the same policy.
    http::testing::ResponseRecorder shell;
    // Reuses the request the asset server has just handled, so a path left changed by either
    // handler would show in the checks.
    index(shell, r);
    EXPECT_EQ(shell.Code, 200);
    EXPECT_EQ(shell.Body, "<html>app</html>");
    EXPECT_EQ(http::HeaderGet(shell.SentHeaders, "Content-Security-Policy").empty(), false);
    EXPECT_EQ(r.URL.Path, c.path);
  }
}

}  // namespace
}  // namespace vorerero::cmd
