/*
 * Sets up the B2 gateway and finds the bucket each request works on. NewObjectLayer authorises the
 * account before it hands out a gateway, and WithRequestLogging derives a per-request view from
 * that gateway. Bucket lookups go through listBuckets(), where an expired authorisation is renewed
 * and the call repeated; bucket() then turns what failed into object-layer errors.
 */
#include "cmd/gateway/b2/b2_objects.h"

#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/b2/object_errors.h"
#include "cmd/logger/logger.h"
#include "s3client/pkg/http/url.h"

namespace vorerero::cmd::b2 {

namespace {

// The public host authorises over https whatever the endpoint's scheme;
// any other endpoint is a server of our own choosing and used as given.
Result<std::string> authorizeURL(const std::string& endpoint) {
  if (endpoint.empty()) return "https://" + std::string(kPublicAPIHost);
  VORERERO_TRY(s3client::http::URL u, s3client::http::ParseURL(endpoint));
  if (u.Hostname() == kPublicAPIHost) return "https://" + std::string(kPublicAPIHost);
  // A path or query in the endpoint is dropped: just scheme and host go into the URL.
  return u.Scheme + "://" + u.Host;
}

}  // namespace

b2Objects::b2Objects(auth::Credentials creds, Client client, std::string backendName)
    : creds_(std::move(creds)), client_(std::move(client)), backendName_(std::move(backendName)) {}

std::shared_ptr<b2Objects> b2Objects::withCallbacks(Callbacks cb) const {
  return std::make_shared<b2Objects>(creds_, client_.WithCallbacks(std::move(cb)), backendName_);
}

Error b2Objects::reAuthorizeAccount(const Context& ctx) const {
  // The transport is the backend's own and stays: only the token and URLs
  // change, swapped whole by the client.
  return client_.Authorize(ctx, creds_.AccessKey, creds_.SecretKey);
}

Result<std::vector<Bucket>> b2Objects::listBuckets(const Context& ctx, const std::string& name) const {
  auto buckets = client_.ListBuckets(ctx, name);
  if (buckets) return buckets;
  // An error that carries no ServiceError, such as a broken connection, goes back as it is, since
  // a new token would not cure it.
  const auto* se = errors::As<ServiceError>(buckets.error());
  if (se == nullptr || !se->ReauthenticationAdvised()) return buckets;
  // One renewal per call: a service that refuses even a fresh token must
  // not keep the request here.
  if (Error err = reAuthorizeAccount(ctx); err) return Unexpected(err);
  return client_.ListBuckets(ctx, name);
}

Result<Bucket> b2Objects::bucket(const Context& ctx, const std::string& name) const {
  auto buckets = listBuckets(ctx, name);
  if (!buckets) {
    logger::LogIf(ctx, buckets.error());
    return Unexpected(b2ToObjectError(buckets.error(), {name}));
  }
  // An empty name lists the whole account, so the exact comparison is what keeps such a lookup
  // from returning somebody's first bucket.
  for (Bucket& b : *buckets) {
    if (b.Name == name) return std::move(b);
  }
  return Unexpected(Error(BucketNotFound{.Bucket = name, .Object = {}}));
}

Result<std::shared_ptr<ObjectLayer>> NewObjectLayer(const Context& ctx, const std::string& backendName,
                                                    const std::string& endpoint, const auth::Credentials& creds,
                                                    std::shared_ptr<s3client::http::RoundTripper> transport) {
  if (!transport) return Unexpected(errors::New("transport: no Transport specified"));
  VORERERO_TRY(std::string url, authorizeURL(endpoint));
  Client client(std::move(url), std::move(transport));
  // Authorising here makes wrong keys fail the construction instead of the first request.
  if (Error err = client.Authorize(ctx, creds.AccessKey, creds.SecretKey); err) return Unexpected(err);
  return std::shared_ptr<ObjectLayer>(std::make_shared<b2Objects>(creds, std::move(client), backendName));
}

std::shared_ptr<ObjectLayer> WithRequestLogging(const std::shared_ptr<ObjectLayer>& layer,
                                                s3client::RequestInitiatedCallback onRequest,
                                                s3client::RequestCompletedCallback onResponse,
                                                s3client::ErrorCallback onError) {
  // A null layer also gives a null cast and comes back unchanged.
  auto* gateway = dynamic_cast<b2Objects*>(layer.get());
  if (gateway == nullptr) return layer;
  return gateway->withCallbacks(
      Callbacks{.OnRequest = std::move(onRequest), .OnResponse = std::move(onResponse), .OnError = std::move(onError)});
}

}  // namespace vorerero::cmd::b2
