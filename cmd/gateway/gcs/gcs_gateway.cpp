/*
 * Builds the gateway and the path its requests take to the service. NewObjectLayer reads the key
 * and gives StorageClient a transport wrapped in loggingTransport, so storage requests pass the
 * hooks on their way out and back. GetBucketLocation asks that client only when the shared
 * location map has no entry for the bucket.
 */
#include "cmd/gateway/gcs/gcs_gateway.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::cmd::gcs {

namespace http = s3client::http;

const Error errGCSFormat = errors::New("Unknown format");

std::optional<std::string> bucketLocationCache::Get(const std::string& bucket) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(bucket);
  // Returns a copy of the value, which stays valid after the lock is released and the entry
  // erased.
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void bucketLocationCache::Set(const std::string& bucket, const std::string& location) {
  std::unique_lock lock(mu_);
  items_[bucket] = location;
}

void bucketLocationCache::Delete(const std::string& bucket) {
  std::unique_lock lock(mu_);
  items_.erase(bucket);
}

namespace {

// The request as the log may see it: a resumable session's URL lets anyone
// holding it write the object, so its upload_id is hidden.
http::Request loggedView(const http::Request& req) {
  http::Request shown = req;
  std::string& q = shown.Url.RawQuery;
  // Matches a parameter only at the start of the query or after '&': "upload_id=abc&x=1" becomes
  // "upload_id=**REDACTED**&x=1", while "my_upload_id=7" stays as it is.
  for (size_t at = q.find("upload_id="); at != std::string::npos; at = q.find("upload_id=", at + 1)) {
    if (at != 0 && q[at - 1] != '&') continue;
    const size_t from = at + std::string_view("upload_id=").size();
    // For the last parameter find gives npos, which min turns into the end of the query.
    const size_t to = std::min(q.find('&', from), q.size());
    q.replace(from, to - from, "**REDACTED**");
  }
  return shown;
}

}  // namespace

Result<http::Response> loggingTransport::RoundTrip(http::Request& req) {
  const std::string* id = req.Ctx.Value(reqtrace::RequestIDKey);
  const std::string requestID = id != nullptr ? *id : std::string();
  const auto start = std::chrono::system_clock::now();
  // Both hooks and the error text use this copy; req itself goes out with its upload_id intact.
  const http::Request shown = loggedView(req);
  if (hooks_.OnRequest) {
    if (auto cb = hooks_.OnRequest(requestID)) cb(shown);
  }
  auto resp = inner_->RoundTrip(req);
  if (hooks_.OnResponse) {
    if (auto cb = hooks_.OnResponse(requestID)) {
      Error outcome = resp ? Error() : resp.error();
      // A 204 leaves outcome empty and a 404 sets it. Without a reply, the callback gets an empty
      // Response and the transport's own error.
      if (resp && (resp->StatusCode < 200 || resp->StatusCode > 299)) {
        outcome = errors::Errorf("{} request at URL: {} resulted in: {}", req.Method, s3client::redactedURL(shown.Url),
                                 resp->StatusCode);
      }
      if (resp) {
        cb(shown, *resp, start, outcome);
      } else {
        cb(shown, http::Response{}, start, outcome);
      }
    }
  }
  return resp;
}

// The map's lock is not held during the fetch, so two concurrent misses may both ask the service.
// Failures are not cached.
Result<std::string> gcsGateway::GetBucketLocation(const Context& ctx, const std::string& bucket) {
  if (auto hit = bucketLocCache_.Get(bucket)) return *hit;
  VORERERO_TRY(BucketAttrs attrs, client_.GetBucket(ctx, bucket));
  std::string location = attrs.Location;
  // The cast is needed because tolower is undefined for negative char values.
  for (char& c : location) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bucketLocCache_.Set(bucket, location);
  return location;
}

Result<std::shared_ptr<ObjectLayer>> NewObjectLayer(const std::string& /*backendName*/, const std::string& endpoint,
                                                    const std::string& /*region*/, std::string_view keyFile,
                                                    bool anonymous, std::shared_ptr<http::RoundTripper> transport,
                                                    RequestLogHooks hooks) {
  // Anonymous backends read the key file too: the project comes from it.
  VORERERO_TRY(ServiceAccountKey key, ParseServiceAccountKey(keyFile));
  if (!transport) return Unexpected(errors::New("transport: no Transport specified"));
  std::shared_ptr<TokenSource> tokens;
  // Copied before key is moved into the token source.
  const std::string projectID = key.ProjectID;
  // The token endpoint is reached over the backend's transport, outside the
  // access log: its replies hold the tokens.
  if (!anonymous) tokens = std::make_shared<TokenSource>(std::move(key), std::string(kFullControlScope), transport);
  // Moves transport, so the token source has to take its copy first.
  auto logged = std::make_shared<loggingTransport>(std::move(transport), std::move(hooks));
  // Both spellings of the public endpoint lead to kDefaultEndpoint; another endpoint is used as
  // given.
  const bool isDefault = endpoint == kDefaultEndpoint || endpoint == "http://storage.googleapis.com";
  VORERERO_TRY(StorageClient client,
               StorageClient::New(isDefault ? std::string(kDefaultEndpoint) : endpoint, logged, std::move(tokens)));
  return std::shared_ptr<ObjectLayer>(std::make_shared<gcsGateway>(std::move(client), projectID));
}

}  // namespace vorerero::cmd::gcs
