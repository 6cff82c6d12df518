/*
 * Builds the server's routing table and wraps it in the chain of request handlers.
 * configureVorereroHandler has each register function add its routes to one Router, and since the
 * first matching route wins, the order of those calls and of the routes inside them is part of the
 * behaviour. Handler names are resolved through lookup while the table is built. The S3 routes
 * also refuse requests that name a subresource they do not serve, which then end at a
 * not-implemented route.
 */
#include "cmd/server/routes.h"

#include <algorithm>
#include <memory>
#include <set>

#include "cmd/auth/auth_handler.h"
#include "cmd/server/request_log.h"

namespace vorerero::cmd {

namespace {

// An absent name and an empty entry both yield the not-implemented handler, so a partial table
// still gives every route something to call. Replacing an entry of h after registration does not
// reach the routes.
http::Handler lookup(const RouteHandlers& h, std::string_view name) {
  auto it = h.find(name);
  if (it != h.end() && it->second) return it->second;
  return notImplementedHandler();
}

struct methodRoute {
  std::string method;
  std::string handler;
};

// A group of method-only routes under prefix.
void group(Router& base, const std::string& prefix, const RouteHandlers& h, const std::vector<methodRoute>& routes) {
  // The routes have no path of their own and serve whatever starts with the prefix: a GET for
  // "/vorerero/api/v1/info/x" still reaches ServiceInfoHandler.
  Router& g = base.PathPrefix(prefix).Subrouter();
  for (const auto& r : routes) g.Methods({r.method}).Handler(lookup(h, r.handler));
}

}  // namespace

void registerAPIRouter(Router& router, const RouteHandlers& h) {
  Router& api = router.PathPrefix("/vorerero/api/v1").Subrouter();
  // Inside each group its nested groups first, so longer prefixes win.
  {
    Router& admin = api.PathPrefix("/admin").Subrouter();
    group(admin, "/init", h, {{"PUT", "AdminInitHandler"}});
  }
  {
    Router& backends = api.PathPrefix("/backends").Subrouter();
    {
      // Created before the routes on backends itself, whose prefix covers "/backends/x" too; after
      // them, a GET for one backend would be answered with the list.
      Router& one = backends.PathPrefix("/{backendID}").Subrouter();
      group(one, "/buckets", h, {{"GET", "ListBackingBuckets"}});
      one.Methods({"GET"}).Handler(lookup(h, "ReadBackendHandler"));
      one.Methods({"DELETE"}).Handler(lookup(h, "DeleteBackendHandler"));
    }
    backends.Methods({"GET"}).Handler(lookup(h, "ListBackendsHandler"));
    backends.Methods({"POST"}).Handler(lookup(h, "CreateBackendHandler"));
  }
  {
    Router& vbuckets = api.PathPrefix("/vbuckets").Subrouter();
    {
      Router& one = vbuckets.PathPrefix("/{bucketID}").Subrouter();
      group(one, "/objects", h, {{"GET", "ReadVirtualBucketObjectsHandler"}});
      one.Methods({"GET"}).Handler(lookup(h, "ReadVirtualBucketHandler"));
      one.Methods({"PUT"}).Handler(lookup(h, "UpdateVirtualBucketHandler"));
      one.Methods({"DELETE"}).Handler(lookup(h, "DeleteVirtualBucketHandler"));
    }
    vbuckets.Methods({"GET"}).Handler(lookup(h, "ListVirtualBucketsHandler"));
  }
  {
    Router& sync = api.PathPrefix("/sync").Subrouter();
    group(sync, "/{vbucket}", h, {{"GET", "ReadSyncHandler"}});
    sync.Methods({"GET"}).Handler(lookup(h, "ListSyncHandler"));
    sync.Methods({"POST"}).Handler(lookup(h, "CreateSyncHandler"));
  }
  {
    Router& regions = api.PathPrefix("/regions").Subrouter();
    // Must precede "/{vregion}", which would bind vregion to "default" and send the PUT to
    // UpdateRegionHandler.
    group(regions, "/default", h, {{"PUT", "SetDefaultRegionHandler"}});
    group(regions, "/{vregion}", h, {{"PUT", "UpdateRegionHandler"}, {"DELETE", "DeleteRegionHandler"}});
    regions.Methods({"GET"}).Handler(lookup(h, "ListRegionHandler"));
    regions.Methods({"POST"}).Handler(lookup(h, "CreateRegionHandler"));
  }
  group(api, "/info", h, {{"GET", "ServiceInfoHandler"}});
  {
    Router& enc = api.PathPrefix("/encryption").Subrouter();
    {
      Router& kms = enc.PathPrefix("/kms").Subrouter();
      {
        Router& one = kms.PathPrefix("/{kmsName}").Subrouter();
        // Has to come before the DELETE on the configuration below: that route matches
        // "/kms/k1/activeKey" as well, and would remove the configuration when only the key was
        // meant.
        group(one, "/activeKey", h, {{"POST", "CreateKMSKeyHandler"}, {"DELETE", "DeleteKMSKeyHandler"}});
        one.Methods({"GET"}).Handler(lookup(h, "ReadKMSConfigHandler"));
        one.Methods({"DELETE"}).Handler(lookup(h, "DeleteKMSConfigHandler"));
      }
      kms.Methods({"GET"}).Handler(lookup(h, "ListKMSConfigsHandler"));
      kms.Methods({"POST"}).Handler(lookup(h, "CreateKMSConfigHandler"));
    }
    enc.Methods({"GET"}).Handler(lookup(h, "ReadEncryptionConfigHandler"));
    enc.Methods({"PUT"}).Handler(lookup(h, "UpdateEncryptionConfigHandler"));
  }
  {
    Router& edp = api.PathPrefix("/edp").Subrouter();
    {
      Router& policy = edp.PathPrefix("/policy").Subrouter();
      group(policy, "/{id}", h, {{"GET", "GetEventDrivenPolicyHandler"}, {"DELETE", "DeleteEventDrivenPolicyHandler"}});
      policy.Methods({"POST"}).Handler(lookup(h, "UpdateEventDrivenPolicyHandler"));
    }
    // "/edp" is also the start of "/edp/policy", so this POST would take policy updates if it came
    // before the policy group.
    edp.Methods({"POST"}).Handler(lookup(h, "CreateEventDrivenPolicyHandler"));
    edp.Methods({"GET"}).Handler(lookup(h, "ListEventDrivenPoliciesHandler"));
  }
}

// Sets no method, so the prefix alone decides. It has to be registered before the web routes,
// whose catch-all accepts this path too.
void RegisterMetricsRouter(Router& router, const RouteHandlers& h) {
  router.PathPrefix("/vorerero/prometheus/metrics").Handler(lookup(h, "MetricsHandler"));
}

Error registerVorereroWebRouter(Router& router, const RouteHandlers& h) {
  Router& web = router.PathPrefix("/vorerero").Subrouter();
  web.Methods({"POST"}).Path("/webrpc").Handler(lookup(h, "Web.rpc"));
  web.Methods({"PUT"}).Path("/upload/{bucket}/{object:.+}").Handler(lookup(h, "Upload"));
  web.Methods({"PUT"}).Path("/masterkey").Handler(lookup(h, "CreateNewKMS"));
  web.Methods({"POST"}).Path("/masterkey/{kmsName}").Handler(lookup(h, "RotateKMSKey"));
  // The expression ".*" accepts an empty token as well; the route only hands the value on as the
  // variable token.
  web.Methods({"GET"})
      .Path("/download/{bucket}/{object:.+}")
      .Queries({"token", "{token:.*}"})
      .Handler(lookup(h, "Download"));
  web.Methods({"POST"}).Path("/zip/{sha}").Queries({"token", "{token:.*}"}).Handler(lookup(h, "DownloadZip"));
  web.Path("/ws").Handler(lookup(h, "WebSocketHandler"));
  web.PathPrefix("/static/").Handler(lookup(h, "AssetServer"));
  // fmt turns the doubled braces into single ones and puts the list in place of "{}", giving
  // "/{assets:[^/]+.js|index.*.css|index_bundle.*.js|...}". The list is thus part of a regular
  // expression, with "|" between its names.
  web.Path(fmt::format("/{{assets:[^/]+.js|index.*.css|{}}}",
                       "index_bundle.*.js|loader.css|logo.svg|firefox.png|safari.png|chrome.png|favicon.ico"))
      .Handler(lookup(h, "AssetServer"));
  // Catches what is left under "/vorerero/" for any method, so it must stay last. A GET for
  // "/vorerero/webrpc" or for an unknown API path ends here, not in a 405 or 404.
  web.Path("/{index:.*}").Handler(lookup(h, "IndexHandler"));
  return {};
}

// Keys are compared exactly, case included. Adding one makes each S3 route that does not require
// it refuse requests naming it. "list-type" is not among them, so "list-type=1" can still reach
// the plain bucket listing.
bool isS3Subresource(std::string_view key) {
  // Every query key S3 reads as naming a subresource or an operation rather
  // than as a parameter of one.
  static const std::set<std::string_view> keys = {
      "abac",
      "accelerate",
      "acl",
      "analytics",
      "attributes",
      "cors",
      "delete",
      "encryption",
      "events",
      "intelligent-tiering",
      "inventory",
      "legal-hold",
      "lifecycle",
      "location",
      "logging",
      "metadataConfiguration",
      "metadataInventoryTable",
      "metadataJournalTable",
      "metadataTable",
      "metrics",
      "notification",
      "object-lock",
      "ownershipControls",
      "partNumber",
      "policy",
      "policyStatus",
      "publicAccessBlock",
      "renameObject",
      "replication",
      "requestPayment",
      "restore",
      "retention",
      "select",
      "select-type",
      "session",
      "tagging",
      "torrent",
      "uploadId",
      "uploads",
      "versioning",
      "versions",
      "website",
  };
  return keys.contains(key);
}

namespace {

// A route's matcher: the request names no subresource but those the route
// serves, so an unlisted one never reaches a handler that would read the
// request as a plain object or bucket operation.
std::function<bool(const http::Request&)> servesOnly(std::vector<std::string> served) {
  // Looks at keys only, so "?acl" and "?acl=x" are treated alike. For "GET /b/k?acl" the plain
  // object route has an empty served list and refuses, while a key that is no subresource, such as
  // "prefix", passes.
  return [served = std::move(served)](const http::Request& r) {
    for (const auto& [k, v] : r.URL.Query()) {
      if (isS3Subresource(k) && std::find(served.begin(), served.end(), k) == served.end()) return false;
    }
    return true;
  };
}

// False for a request without such a key, which lets a plain "POST /" go past the S3 group to the
// IAM route.
bool namesSubresource(const http::Request& r) {
  for (const auto& [k, v] : r.URL.Query()) {
    if (isS3Subresource(k)) return true;
  }
  return false;
}

struct s3Route {
  std::string method;
  // Query keys and value templates the route requires.
  std::vector<std::string> queries;
  // A key into RouteHandlers, resolved by lookup when the row is registered.
  std::string handler;
  // A header (name, pattern) the route requires.
  std::pair<std::string, std::string> header = {};
};

// The path names a bucket and no object: "/b" or "/b/". The bucket group
// matches by prefix, so without this an object path whose own routes refuse
// its subresource would fall through to the bucket's handlers.
bool namesBucketOnly(const http::Request& r) {
  // The search starts at 1 to skip the leading slash. "/b" has no further slash; "/b/" has one at
  // 2 and 2 + 1 equals its size of 3; "/b/k" has size 4 and is refused.
  const std::string& p = r.URL.Path;
  const size_t slash = p.find('/', 1);
  return slash == std::string::npos || slash + 1 == p.size();
}

// Adds the rows in the order given, and that order decides between rows that both match. A null
// pathMatcher adds no condition on the path.
void addS3Routes(Router& group, const RouteHandlers& h, const std::vector<s3Route>& routes,
                 bool (*pathMatcher)(const http::Request&) = nullptr) {
  for (const auto& r : routes) {
    Route& route = group.Methods({r.method});
    if (pathMatcher != nullptr) route.MatcherFunc(pathMatcher);
    if (!r.header.first.empty()) route.HeadersRegexp(r.header.first, r.header.second);
    std::vector<std::string> served;
    if (!r.queries.empty()) {
      route.Queries(r.queries);
      // queries alternates key and value template, so its length must be even and every second
      // entry is a key. The part list yields "partNumber" and "uploadId", and a request that adds
      // "acl" to them is refused.
      for (size_t i = 0; i < r.queries.size(); i += 2) served.push_back(r.queries[i]);
    }
    route.MatcherFunc(servesOnly(std::move(served))).Handler(lookup(h, r.handler));
  }
}

}  // namespace

void registerVorereroRouter(Router& router, const RouteHandlers& h) {
  const std::pair<std::string, std::string> copySource = {"X-Amz-Copy-Source", ".*?(\\/|%2F).*?"};
  const std::vector<std::string> part = {"partNumber", "{partNumber:[0-9]+}", "uploadId", "{uploadId:.*}"};
  const std::vector<std::string> upload = {"uploadId", "{uploadId:.*}"};
  // The creation order of these groups sets their precedence, not the addS3Routes calls below:
  // bucket becomes the first route of root and object the first of bucket, so object routes are
  // tried before either's own.
  Router& root = router.PathPrefix("/").Subrouter();
  Router& bucket = root.PathPrefix("/{bucket}").Subrouter();
  Router& object = bucket.PathPrefix("/{object:.+}").Subrouter();

  // Rows with copySource must precede the PUT rows with the same queries, which would match a copy
  // request too and store its body instead. For partNumber=x the part rows fail on the digits and
  // the plain rows refuse the key, so it ends as not implemented.
  addS3Routes(object, h,
              {
                  {"HEAD", {}, "HeadObjectHandler"},
                  {"PUT", part, "CopyObjectPartHandler", copySource},
                  {"PUT", {}, "CopyObjectHandler", copySource},
                  {"PUT", part, "PutObjectPartHandler"},
                  {"PUT", {}, "PutObjectHandler"},
                  {"GET", upload, "ListObjectPartsHandler"},
                  {"GET", {}, "GetObjectHandler"},
                  {"POST", upload, "CompleteMultipartUploadHandler"},
                  {"POST", {"uploads", ""}, "NewMultipartUploadHandler"},
                  {"DELETE", upload, "AbortMultipartUploadHandler"},
                  {"DELETE", {}, "DeleteObjectHandler"},
              });
  // "list-type=2" must come before the plain GET, which does not refuse that key. The subresource
  // rows exclude one another: "?uploads&versions" is refused by both of them and by the plain
  // listing.
  addS3Routes(bucket, h,
              {
                  {"PUT", {"lifecycle", ""}, "PutBucketLifecycleConfigurationHandler"},
                  {"GET", {"lifecycle", ""}, "GetBucketLifecycleConfigurationHandler"},
                  {"DELETE", {"lifecycle", ""}, "DeleteBucketLifecycleConfigurationHandler"},
                  {"PUT", {"policy", ""}, "PutBucketPolicyHandler"},
                  {"GET", {"policy", ""}, "GetBucketPolicyHandler"},
                  {"DELETE", {"policy", ""}, "DeleteBucketPolicyHandler"},
                  {"PUT", {"versioning", ""}, "PutBucketVersioningHandler"},
                  {"GET", {"versioning", ""}, "GetBucketVersioningHandler"},
                  {"GET", {"location", ""}, "GetBucketLocationHandler"},
                  {"GET", {"uploads", ""}, "ListMultipartUploads"},
                  {"GET", {"versions", ""}, "ListObjectVersions"},
                  {"GET", {"list-type", "2"}, "ListObjectsV2Handler"},
                  {"GET", {}, "ListObjectsV1Handler"},
                  {"HEAD", {}, "HeadBucketHandler"},
                  {"POST", {"delete", ""}, "DeleteMultipleObjectsHandler"},
                  {"PUT", {}, "PutBucketHandler"},
                  {"DELETE", {}, "DeleteBucketHandler"},
              },
              namesBucketOnly);
  // "info" is no subresource, so ListBucketsHandler would accept it; its row therefore comes
  // first.
  addS3Routes(root, h,
              {
                  {"GET", {"info", ""}, "ServiceInfoHandler"},
                  {"GET", {}, "ListBucketsHandler"},
              });
  // Whatever names a subresource and reached no route above, on any method.
  root.MatcherFunc(namesSubresource).Handler(notImplementedHandler());
}

// Registered on the outer router, so it sees only what the S3 group has not taken.
void registerIAMRouter(Router& router, const RouteHandlers& h) {
  router.MatcherFunc(IsIamRequest).Handler(lookup(h, "HandleIAMRequest"));
}

Result<http::Handler> configureVorereroHandler(const Context&, const RouteHandlers& handlers, const ChainDeps& deps) {
  auto router = std::make_shared<Router>();
  // The API and metrics routes come before the web routes, whose catch-all takes any method under
  // "/vorerero/". Those in turn come before the S3 routes, where "vorerero" would be read as a
  // bucket name.
  registerAPIRouter(*router, handlers);
  RegisterMetricsRouter(*router, handlers);
  VORERERO_RETURN_IF_ERROR(registerVorereroWebRouter(*router, handlers));
  registerVorereroRouter(*router, handlers);
  registerIAMRouter(*router, handlers);
  // A Router cannot be copied, as it owns its routes through unique_ptr. The handler shares it
  // instead, which keeps the table alive after this function returns. In the chain below, the
  // router runs last and the request log, at the end of the list, is outermost.
  http::Handler h = [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); };
  // Innermost first.
  return registerHandlers(std::move(h),
                          {
                              [deps](http::Handler n) { return setS3ApiDisabledHandler(std::move(n), deps); },
                              [deps](http::Handler n) { return setHTTPStatsHandler(std::move(n), deps); },
                              [](http::Handler n) { return setRequestSizeLimitHandler(std::move(n)); },
                              setRequestHeaderSizeLimitHandler,
                              setCrossDomainPolicy,
                              setBrowserRedirectHandler,
                              setReservedBucketHandler,
                              setBrowserCacheControlHandler,
                              setTimeValidityHandler,
                              setCorsHandler,
                              setVorereroIgnoreResourcesHandler,
                              setAuthHandler,
                              setVorereroAuthHandler,
                              setRequestLogHandler,
                          });
}

}  // namespace vorerero::cmd
