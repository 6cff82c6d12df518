/*
 * Checks path templates on their own, then whole routing tables by what a request gets back.
 * Handlers write their own name into a recorder, so the string from serve tells which route won,
 * or gives the status when it is not 200. The larger tests share the table s3Like builds, which
 * nests object, bucket and root groups as registerVorereroRouter does but leaves out its
 * subresource matchers, so some requests end differently there.
 */
#include "cmd/server/router.h"

#include <gtest/gtest.h>

#include "pkg/http/testing/response_recorder.h"

namespace vorerero::cmd {
namespace {

// The path is stored as given, with no decoding, and the query goes in raw, without its "?".
http::Request request(std::string method, std::string path, std::string query = "", http::Header header = {}) {
  http::Request r;
  r.Method = std::move(method);
  r.URL.Path = std::move(path);
  r.URL.RawQuery = std::move(query);
  r.Header = std::move(header);
  return r;
}

// A handler that records its name.
http::Handler named(const std::string& name) {
  // The lambda holds its own copy of the name, since the handler outlives the argument it was made
  // from.
  return [name](http::ResponseWriter& w, http::Request&) { (void)w.Write(name); };
}

// Takes the request by value because ServeHTTP writes Vars into it; the const cases stay untouched
// and can still be printed on failure. *vars is replaced, not merged, so a map reused between
// calls shows only the last request's variables.
std::string serve(const Router& router, http::Request r, std::map<std::string, std::string>* vars = nullptr) {
  http::testing::ResponseRecorder rec;
  router.ServeHTTP(rec, r);
  if (vars) *vars = r.Vars;
  if (rec.Code != 200) return std::to_string(rec.Code);
  return rec.Body;
}

TEST(PathTemplate, VariablesAndExpressions) {
  struct Case {
    std::string tpl;
    bool prefix;
    std::string path;
    bool match;
    std::vector<std::pair<std::string, std::string>> vars;
  };
  // The prefix flag alone decides "/b/k" against "/{bucket}": as a prefix it binds bucket to "b"
  // and leaves "/k" unread, as a whole path it is refused.
  const Case cases[] = {
      {"/{bucket}", false, "/b", true, {{"bucket", "b"}}},
      {"/{bucket}", false, "/b/k", false, {}},
      {"/{bucket}", true, "/b/k", true, {{"bucket", "b"}}},
      {"/{bucket}/{object:.+}", true, "/b/k/more", true, {{"bucket", "b"}, {"object", "k/more"}}},
      {"/{bucket}/{object:.+}", true, "/b/", false, {}},
      // A key may hold CR and LF: the object variable still takes the rest.
      {"/{bucket}/{object:.+}", true, "/b/line\nbreak", true, {{"bucket", "b"}, {"object", "line\nbreak"}}},
      {"/{bucket}/{object:.+}", true, "/b/\r\n", true, {{"bucket", "b"}, {"object", "\r\n"}}},
      {"/{bucket}/{object:[.]+}", true, "/b/.\n", true, {{"bucket", "b"}, {"object", "."}}},
      // Groups inside an expression do not shift the later variables.
      {"/{a:(x|y)+}/{b}", false, "/xy/z", true, {{"a", "xy"}, {"b", "z"}}},
      // Literal text is literal: a dot is no wildcard.
      {"/a.b", false, "/aXb", false, {}},
      {"/vorerero/{assets:[^/]+.js|index.*.css|logo.svg}", false, "/vorerero/app.js", true, {{"assets", "app.js"}}},
      {"/vorerero/{assets:[^/]+.js|index.*.css|logo.svg}", false, "/vorerero/x/app.js", false, {}},
      {"/{unbalanced", false, "/{unbalanced", false, {}},
      // The forms matched without a regular expression, at their edges.
      {"/{bucket}", true, "/", false, {}},
      {"/{bucket}/{object:.+}", true, "/b", false, {}},
      {"/x/{a}/y", false, "/x/b/y", true, {{"a", "b"}}},
      {"/x/{a}/y", false, "/x/b/z", false, {}},
      {"/x/{a}/y", false, "/x/b/y/", false, {}},
      {"/p/{n:[0-9]+}", false, "/p/12", true, {{"n", "12"}}},
      {"/p/{n:[0-9]+}", false, "/p/12a", false, {}},
      {"/p/{n:[0-9]+}", false, "/p/", false, {}},
      {"{v:.*}", false, "", true, {{"v", ""}}},
      {"/{index:.*}", false, "/a/b\nc", true, {{"index", "a/b\nc"}}},
      // A segment that a literal other than "/" follows needs the
      // expression's backtracking.
      {"/{sha}.zip", false, "/ab.zip", true, {{"sha", "ab"}}},
  };
  for (const auto& c : cases) {
    auto t = pathTemplate::Compile(c.tpl, c.prefix);
    std::vector<std::pair<std::string, std::string>> vars;
    EXPECT_EQ(t.Match(c.path, vars), c.match) << c.tpl << " " << c.path;
    if (c.match) {
      EXPECT_EQ(vars, c.vars) << c.tpl << " " << c.path;
    } else {
      // A refused path must bind nothing. Read left to right, "/x/{a}/y" on "/x/b/z" has a = "b"
      // before the last literal differs, and that value must not show.
      EXPECT_TRUE(vars.empty()) << c.tpl << " " << c.path;
    }
  }
}

// The nesting of the S3 table: object routes first, then bucket, then root.
Router s3Like() {
  // Returning the table by value keeps its groups in place: routes and sub-routers are held
  // through unique_ptr, so moving the outer Router moves only pointers.
  Router router;
  Router& root = router.PathPrefix("/").Subrouter();
  Router& bucket = root.PathPrefix("/{bucket}").Subrouter();
  Router& object = bucket.PathPrefix("/{object:.+}").Subrouter();
  // The four PUT routes run from most to least demanding. A copy request with partNumber=1 and an
  // uploadId satisfies all of them, so only the order makes it CopyObjectPart.
  object.Methods({"PUT"})
      .HeadersRegexp("X-Amz-Copy-Source", ".*?(\\/|%2F).*?")
      .Queries({"partNumber", "{partNumber:[0-9]+}", "uploadId", "{uploadId:.*}"})
      .Handler(named("CopyObjectPart"));
  object.Methods({"PUT"}).HeadersRegexp("X-Amz-Copy-Source", ".*?(\\/|%2F).*?").Handler(named("CopyObject"));
  object.Methods({"PUT"})
      .Queries({"partNumber", "{partNumber:[0-9]+}", "uploadId", "{uploadId:.*}"})
      .Handler(named("PutObjectPart"));
  object.Methods({"PUT"}).Handler(named("PutObject"));
  object.Methods({"GET"}).Handler(named("GetObject"));
  bucket.Methods({"GET"}).Queries({"uploads", ""}).Handler(named("ListMultipartUploads"));
  bucket.Methods({"GET"}).Queries({"versions", ""}).Handler(named("ListObjectVersions"));
  bucket.Methods({"GET"}).Queries({"list-type", "2"}).Handler(named("ListObjectsV2"));
  bucket.Methods({"GET"}).Handler(named("ListObjectsV1"));
  root.Methods({"GET"}).Handler(named("ListBuckets"));
  // Sits on the outer router, after the root group, whose "/" prefix also matches this path. The
  // group's routes ask for other methods, and that mismatch must not end the search with a 405.
  router.MatcherFunc([](const http::Request& r) { return r.Method == "POST" && r.URL.Path == "/"; })
      .Handler(named("IAM"));
  return router;
}

TEST(Router, RoutesInRegistrationOrder) {
  Router router = s3Like();
  http::Header copy{{"X-Amz-Copy-Source", {"src/obj"}}};
  http::Header encoded{{"X-Amz-Copy-Source", {"src%2Fobj"}}};
  http::Header noSlash{{"X-Amz-Copy-Source", {"srcobj"}}};
  struct Case {
    http::Request r;
    std::string want;
  };
  // With partNumber=x the digits expression fails, so the next copy route, which asks for no
  // query, takes the request. "srcobj" holds neither "/" nor "%2F" and counts as no copy. "/b/"
  // gives the object variable nothing to match, so it is served as the bucket.
  const Case cases[] = {
      {request("PUT", "/b/k", "partNumber=1&uploadId=u", copy), "CopyObjectPart"},
      {request("PUT", "/b/k", "partNumber=x&uploadId=u", copy), "CopyObject"},
      {request("PUT", "/b/k", "partNumber=1&uploadId=u", encoded), "CopyObjectPart"},
      {request("PUT", "/b/k", "partNumber=1&uploadId=u"), "PutObjectPart"},
      {request("PUT", "/b/k", "", noSlash), "PutObject"},
      {request("PUT", "/b/k", "partNumber=1&uploadId=", {}), "PutObjectPart"},
      {request("GET", "/b", "list-type=1"), "ListObjectsV1"},
      {request("GET", "/b", "list-type=2"), "ListObjectsV2"},
      {request("GET", "/b", "uploads&versions"), "ListMultipartUploads"},
      {request("GET", "/b/"), "ListObjectsV1"},
      {request("GET", "/"), "ListBuckets"},
      // No route of any group matches: the custom route after them does.
      {request("POST", "/"), "IAM"},
      // A path that matched with another method only.
      {request("DELETE", "/b/k"), "405"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve(router, c.r), c.want) << c.r.Method << " " << c.r.URL.Path << "?" << c.r.URL.RawQuery;
  }
}

// Paths and header values may be as long as the request head allows; the
// matchers must neither exhaust the stack nor go quadratic on them.
TEST(Router, LongPathsAndHeaderValues) {
  Router router = s3Like();
  const std::string key(size_t{512} * 1024, 'k');
  std::map<std::string, std::string> vars;
  EXPECT_EQ(serve(router, request("GET", "/b/" + key), &vars), "GetObject");
  EXPECT_EQ(vars["object"], key);
  // The worst case for a search: with no slash to find, retrying the pattern at every start and
  // scanning to the end each time would take about 137 billion steps for 524288 characters.
  http::Header noSlash{{"X-Amz-Copy-Source", {std::string(size_t{512} * 1024, 's')}}};
  EXPECT_EQ(serve(router, request("PUT", "/b/k", "", noSlash)), "PutObject");
  http::Header slashAtEnd{{"X-Amz-Copy-Source", {std::string(size_t{512} * 1024, 's') + "%2Fo"}}};
  EXPECT_EQ(serve(router, request("PUT", "/b/k", "", slashAtEnd)), "CopyObject");
}

TEST(Router, VariablesOfGroupsAndQueries) {
  Router router = s3Like();
  std::map<std::string, std::string> vars;
  EXPECT_EQ(serve(router, request("PUT", "/b/k/more", "partNumber=7&uploadId=u1"), &vars), "PutObjectPart");
  // Compares the whole map, so a missing variable and a stray one both fail. The values come from
  // two group prefixes and two query templates.
  EXPECT_EQ(vars, (std::map<std::string, std::string>{
                      {"bucket", "b"}, {"object", "k/more"}, {"partNumber", "7"}, {"uploadId", "u1"}}));
  // A group that matched but served nothing leaves no variables behind.
  EXPECT_EQ(serve(router, request("POST", "/"), &vars), "IAM");
  EXPECT_TRUE(vars.empty());
}

TEST(Router, UnmatchedAnswers404) {
  Router router;
  router.Path("/a").Methods({"GET"}).Handler(named("a"));
  EXPECT_EQ(serve(router, request("GET", "/b")), "404");
  // Path covers the whole path, so a trailing slash makes it another path, which is a 404 and not
  // a 405.
  EXPECT_EQ(serve(router, request("GET", "/a/")), "404");
  EXPECT_EQ(serve(router, request("PUT", "/a")), "405");
}

TEST(Router, GroupFallsThroughToLaterRoutes) {
  Router router;
  Router& api = router.PathPrefix("/vorerero/api/v1").Subrouter();
  Router& backends = api.PathPrefix("/backends").Subrouter();
  backends.Path("/{backendID}").Methods({"GET"}).Handler(named("ReadBackend"));
  Router& web = router.PathPrefix("/vorerero").Subrouter();
  web.Path("/{index:.*}").Handler(named("index"));
  std::map<std::string, std::string> vars;
  EXPECT_EQ(serve(router, request("GET", "/vorerero/api/v1/backends/x"), &vars), "ReadBackend");
  EXPECT_EQ(vars["backendID"], "x");
  // The backends group matches this path for GET only, but the index route names no method and
  // comes later, so it serves the PUT instead of a 405.
  EXPECT_EQ(serve(router, request("PUT", "/vorerero/api/v1/backends/x")), "index");
  EXPECT_EQ(serve(router, request("GET", "/vorerero/api/v1/other")), "index");
  // "/vorerero" itself is not below "/vorerero/".
  EXPECT_EQ(serve(router, request("GET", "/vorerero")), "404");
}

}  // namespace
}  // namespace vorerero::cmd
