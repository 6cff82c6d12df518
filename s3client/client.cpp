/*
 * Sets up an S3 client from an endpoint and options, and turns request descriptions into signed
 * HTTP requests for that endpoint. New checks the endpoint, settles region, hashers and signer
 * override, and puts the endpoint and location cache behind shared handles that copies of the
 * client keep in common. For a request, executeMethod calls newRequest, which finds the bucket's
 * region, has makeTargetURL choose host and path, adds headers and body, and signs last, because a
 * signature covers what was set before it. The reply goes back to the caller, after a region named
 * in a 400 reply has been cached where the region was not fixed. The endpoint tables translate a
 * region into a provider's host name.
 */
#include "s3client/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "pkg/base/ascii.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/pkg/signer/signer.h"
#include "s3client/xml_decoder.h"

namespace s3client {

namespace {

using vorerero::Unexpected;
namespace errors = vorerero::errors;
namespace io = vorerero::io;
using credentials::SignatureType;

constexpr std::string_view kLibraryUserAgent = "Dezod (linux; amd64) dezod-cpp/0.1.0";
// newRequest compares the endpoint's host name, without its port, with this one to decide whether
// to respell the X-Amz headers.
constexpr std::string_view kIonosHost = "s3-eu-central-1.ionoscloud.com";

// A non-owning handle on a caller's reader: the transport never closes it.
std::shared_ptr<io::Reader> borrow(io::Reader* r) {
  return std::shared_ptr<io::Reader>(r, [](io::Reader*) {});
}

// Writes to standard output.
class stdoutWriter final : public io::Writer {
 public:
  Error Write(std::span<const char> data) override {
    // fwrite returns the number of bytes written, since the item size is 1, so any smaller count
    // is a failed write.
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) return errors::New("short write to stdout");
    return {};
  }
};

io::Writer* standardOutput() {
  // A function-local static lives until the program ends, which meets TraceOn's rule that the
  // writer outlives the tracing.
  static stdoutWriter w;
  return &w;
}

}  // namespace

std::unique_ptr<hashWrapper> newMd5Hasher() { return std::make_unique<hashWrapper>(vorerero::digest::Algorithm::kMD5); }
std::unique_ptr<hashWrapper> newSHA256Hasher() {
  return std::make_unique<hashWrapper>(vorerero::digest::Algorithm::kSHA256);
}

// --- bucketLocationCache, lockedRandSource ---

std::pair<std::string, bool> bucketLocationCache::Get(const std::string& bucket) const {
  // A shared lock lets lookups run side by side; the region is returned as a copy, so nothing
  // points into items_ once the lock is gone.
  std::shared_lock lock(mu_);
  auto it = items_.find(bucket);
  // The flag tells a missing bucket from one stored with an empty region; both give an empty
  // string.
  return it == items_.end() ? std::pair<std::string, bool>{"", false} : std::pair{it->second, true};
}

void bucketLocationCache::Set(const std::string& bucket, const std::string& region) {
  std::unique_lock lock(mu_);
  // An entry already there is overwritten, so a region learned later replaces the earlier one.
  items_[bucket] = region;
}

void bucketLocationCache::Delete(const std::string& bucket) {
  std::unique_lock lock(mu_);
  // Erasing a bucket that has no entry does nothing.
  items_.erase(bucket);
}

int64_t lockedRandSource::Int63() {
  std::lock_guard lock(lk_);
  // The shift drops the lowest of 64 random bits and leaves the top bit 0, so the signed result is
  // never negative: it lies in 0 to 2^63-1.
  return static_cast<int64_t>(src_() >> 1);
}

void lockedRandSource::Seed(uint64_t seed) {
  std::lock_guard lock(lk_);
  src_.seed(seed);
}

// --- endpoint ---

Error isValidEndpointURL(const http::URL& endpoint) {
  if (endpoint.empty()) return errInvalidArgument("Endpoint url cannot be empty.");
  // An empty path and "/" both mean the root. Anything longer is refused because makeTargetURL
  // builds its own path from bucket and object and would lose it.
  if (endpoint.Path != "/" && !endpoint.Path.empty()) {
    return errInvalidArgument("Endpoint url cannot have fully qualified paths.");
  }
  // A host that merely contains the Amazon domain is refused unless it is also recognised as an
  // Amazon endpoint, so a misspelt one fails here and not at the first request. The Google check
  // below works the same way.
  if (endpoint.Host.find(s3utils::kAmazonS3VirtualHostDomain) != std::string::npos &&
      !s3utils::IsAmazonEndpoint(endpoint)) {
    return errInvalidArgument(fmt::format("Amazon S3 endpoint should be '{}'.", s3utils::kAmazonS3Host));
  }
  if (endpoint.Host.find(s3utils::kGoogleAPIDomain) != std::string::npos && !s3utils::IsGoogleEndpoint(endpoint)) {
    return errInvalidArgument(
        fmt::format("Google Cloud Storage endpoint should be '{}'.", s3utils::kGoogleStorageHost));
  }
  return {};
}

namespace {
bool isIP(const std::string& host) {
  std::string h = host;
  // inet_pton takes no brackets, so "[::1]" is tested as "::1". The length test keeps a bare "[]"
  // from becoming an empty string.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}
}  // namespace

Result<http::URL> getEndpointURL(const std::string& endpoint, bool secure) {
  std::string host = endpoint;
  if (endpoint.find(':') != std::string::npos) {
    VORERERO_TRY(auto split, http::SplitHostPort(endpoint));
    host = split.first;
  }
  if (!isIP(host) && !s3utils::IsValidDomain(host)) {
    return Unexpected(
        errInvalidArgument(fmt::format("Endpoint: {} does not follow ip address or domain name standards.", endpoint)));
  }
  auto url = http::ParseURL(fmt::format("{}://{}", secure ? "https" : "http", endpoint));
  if (!url) return Unexpected(url.error());
  if (Error err = isValidEndpointURL(*url)) return Unexpected(err);
  return url;
}

// --- construction and switches ---

Result<Client> Client::New(const std::string& endpoint, Options* opts) {
  if (opts == nullptr) return Unexpected(errors::New("no options provided"));
  VORERERO_TRY(auto url, getEndpointURL(endpoint, opts->Secure));

  Client c;
  c.credsProvider_ = opts->Creds;
  c.secure_ = opts->Secure;
  c.endpointURL_ = std::make_shared<endpointHolder>();
  c.endpointURL_->Store(url);
  std::shared_ptr<http::RoundTripper> transport = opts->Transport;
  // The default transport depends on Secure; a transport given by the caller is used as it is.
  if (!transport) transport = DefaultTransport(opts->Secure);
  c.httpClient_ = std::make_shared<s3client::HttpClient>(transport, &Client::redirectHeaders);
  // The region found in the host is also stored in the caller's options. When none is found
  // region_ stays empty, which lets executeMethod learn regions from 400 replies.
  if (opts->Region.empty()) opts->Region = s3utils::GetRegionFromURL(url);
  c.region_ = opts->Region;
  c.bucketLocCache_ = std::make_shared<bucketLocationCache>();
  // Seeding with the current time in nanoseconds gives clients made at different moments different
  // sequences.
  c.random_ = std::make_shared<lockedRandSource>(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  c.md5Hasher_ = opts->CustomMD5 ? opts->CustomMD5 : HasherFactory(newMd5Hasher);
  c.sha256Hasher_ = opts->CustomSHA256 ? opts->CustomSHA256 : HasherFactory(newSHA256Hasher);
  c.lookup_ = opts->BucketLookup;

  // For other providers the override stays SignatureDefault, and newRequest then takes the signer
  // type from the credentials.
  if (s3utils::IsGoogleEndpoint(url)) c.overrideSignerType_ = SignatureType::SignatureV2;
  if (s3utils::IsAmazonEndpoint(url)) c.overrideSignerType_ = SignatureType::SignatureV4;
  return c;
}

// Before a redirect is followed. The endpoint is never rewritten from a
// redirect, and a redirect never leaves the host nor drops TLS: the headers
// it would carry (security tokens, customer keys) are the caller's.
Error Client::redirectHeaders(http::Request& next, const std::vector<http::Request>& via) {
  // via holds the requests already made in this chain: with four entries the redirect is still
  // followed, with five it is refused.
  if (via.size() >= 5) return errors::New("stopped after 5 redirects");
  if (via.empty()) return {};
  const http::Request& last = via.back();
  if (last.Url.Scheme == "https" && next.Url.Scheme != "https") {
    return errors::Errorf("redirect to {} refused: it leaves TLS", next.Url.String());
  }
  // Host includes the port, so a redirect from port 9000 to port 9001 of the same machine is
  // refused too.
  if (next.Url.Host != last.Url.Host) {
    return errors::Errorf("redirect to another host {} refused", next.Url.Host);
  }
  for (const auto& [name, values] : last.Headers) {
    // Headers already present on the next request win; the previous request fills in just the
    // missing ones.
    if (!next.Headers.contains(name)) next.Headers[name] = values;
  }
  return {};
}

// The pointer returned by Load keeps the old URL alive while it is copied, even if another thread
// stores a new endpoint meanwhile.
http::URL Client::EndpointURL() const { return *endpointURL_->Load(); }

void Client::SetAppInfo(const std::string& appName, const std::string& appVersion) {
  // Name and version count as a pair: if either is empty, the earlier values stay.
  if (appName.empty() || appVersion.empty()) return;
  appInfo_.appName = appName;
  appInfo_.appVersion = appVersion;
}

void Client::TraceOn(io::Writer* w) {
  traceOutput_ = w ? w : standardOutput();
  isTraceEnabled_ = true;
}

void Client::TraceErrorsOnlyOn(io::Writer* w) {
  // TraceOn does not touch the errors-only switch, so that one stays set until TraceErrorsOnlyOff
  // or TraceOff clears it.
  TraceOn(w);
  traceErrorsOnly_ = true;
}

void Client::SetS3TransferAccelerate(const std::string& accelerateEndpoint) {
  // For any other endpoint the call is ignored without an error. makeTargetURL reads this value
  // for requests that name a bucket.
  if (s3utils::IsAmazonEndpoint(EndpointURL())) s3AccelerateEndpoint_ = accelerateEndpoint;
}

void Client::SetCallbacks(RequestInitiatedCallback onRequest, RequestCompletedCallback onResponse,
                          ErrorCallback onError) {
  // All three are replaced together, so passing an empty function drops the callback set before.
  requestCallback_ = std::move(onRequest);
  responseCallback_ = std::move(onResponse);
  errorCallback_ = std::move(onError);
}

void Client::ResetRawHeaders() {
  // New maps are made instead of clearing the old ones, because copies of this client may still
  // hold the old maps through their own handles.
  rawRequestHeaders_ = std::make_shared<http::Header>();
  rawResponseHeaders_ = std::make_shared<http::Header>();
}

Client Client::taskCopy() const {
  Client c = *this;
  // Copying the client copied just the map handles, so until these two assignments both clients
  // would write to the same records. The request headers are copied by value; a missing map
  // becomes an empty one.
  c.rawRequestHeaders_ = std::make_shared<http::Header>(rawRequestHeaders_ ? *rawRequestHeaders_ : http::Header{});
  c.rawResponseHeaders_ = std::make_shared<http::Header>();
  return c;
}

void Client::SetRawRequestHeaders(const http::Header& headers) {
  if (!rawRequestHeaders_) rawRequestHeaders_ = std::make_shared<http::Header>();
  // This merges: a name already present gets its whole value list replaced, and other names stay.
  for (const auto& [k, v] : headers) (*rawRequestHeaders_)[k] = v;
}

http::Header& Client::GetRawRequestHeaders() {
  // The map is created on first use so that a reference can be returned. ResetRawHeaders puts
  // another map in place, so a reference taken before it no longer shows this client's headers.
  if (!rawRequestHeaders_) rawRequestHeaders_ = std::make_shared<http::Header>();
  return *rawRequestHeaders_;
}

void Client::SetRawResponseHeaders(const http::Header& headers) {
  if (!rawResponseHeaders_) rawResponseHeaders_ = std::make_shared<http::Header>();
  for (const auto& [k, v] : headers) (*rawResponseHeaders_)[k] = v;
}

http::Header& Client::GetRawResponseHeaders() {
  if (!rawResponseHeaders_) rawResponseHeaders_ = std::make_shared<http::Header>();
  return *rawResponseHeaders_;
}

void Client::Close() {
  // The transport is shared, so closing it also ends the exchanges of this client's copies. A
  // transport without the closing interface is left alone.
  if (auto t = std::dynamic_pointer_cast<ClosableTransport>(httpClient_->Transport())) t->Close();
}

void Client::setUserAgent(http::Request& req) const {
  std::string ua(kLibraryUserAgent);
  // An application "demo" of version "1.2" adds " demo/1.2" to the library's own text.
  if (!appInfo_.appName.empty() && !appInfo_.appVersion.empty()) {
    ua += fmt::format(" {}/{}", appInfo_.appName, appInfo_.appVersion);
  }
  http::HeaderSet(req.Headers, "User-Agent", ua);
}

// --- endpoint tables ---

namespace {

using table = std::unordered_map<std::string, std::string>;

const table& s3EndpointTable() {
  // The table is built once, on the first call; C++ makes the initialisation of a local static
  // thread-safe, and later calls just read it. The other tables rely on the same rule.
  static const table t = [] {
    table m;
    for (const char* r :
         {"us-east-1",  "us-east-2",      "us-west-2",      "us-west-1",      "ca-central-1",   "eu-west-1",
          "eu-west-2",  "eu-west-3",      "eu-central-1",   "eu-north-1",     "eu-south-1",     "ap-east-1",
          "ap-south-1", "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "ap-northeast-2", "ap-northeast-3",
          "af-south-1", "me-south-1",     "sa-east-1",      "us-gov-west-1",  "us-gov-east-1"}) {
      m[r] = fmt::format("s3.dualstack.{}.amazonaws.com", r);
    }
    // These entries do not fit the dualstack pattern of the loop above, so their hosts are spelled
    // out separately.
    m["cn-north-1"] = "s3.cn-north-1.amazonaws.com.cn";
    m["cn-northwest-1"] = "s3.cn-northwest-1.amazonaws.com.cn";
    for (const char* z : {"ch-dk-2", "at-vie-1", "de-fra-1"}) m[z] = fmt::format("sos-{}.exo.io", z);
    return m;
  }();
  return t;
}

const table& digitalOceanEndpointTable() {
  static const table t = [] {
    table m;
    for (const char* r : {"nyc3", "ams3", "sgp1", "sfo2"}) m[r] = fmt::format("{}.digitaloceanspaces.com", r);
    return m;
  }();
  return t;
}

const table& alibabaEndpointTable() {
  static const table t = [] {
    table m;
    // The keys carry the "oss-" prefix and are matched exactly: "oss-cn-beijing" is found, but
    // "cn-beijing" gets the fallback host of getAliEndpoint.
    for (const char* r :
         {"oss-cn-hangzhou", "oss-cn-shanghai", "oss-cn-qingdao", "oss-cn-beijing", "oss-cn-zhangjiakou",
          "oss-cn-huhehaote", "oss-cn-shenzhen", "oss-cn-hongkong", "oss-us-west-1", "oss-us-east-1",
          "oss-ap-southeast-1", "oss-ap-southeast-2", "oss-ap-southeast-3", "oss-ap-southeast-5", "oss-ap-northeast-1",
          "oss-ap-south-1", "oss-eu-central-1", "oss-me-east-1", "oss-eu-west-1"}) {
      m[r] = fmt::format("{}.aliyuncs.com", r);
    }
    return m;
  }();
  return t;
}

const table& wasabiEndpointTable() {
  static const table t = {{"us-east-1", "s3.wasabisys.com"}, {"us-west-1", "s3.us-west-1.wasabisys.com"}};
  return t;
}

const table& huaweiEndpointTable() {
  static const table t = {
      {"cn-north-1", "obs.cn-north-1.myhuaweicloud.com"},
      {"cn-east-2", "obs.cn-east-2.myhuaweicloud.com"},
      {"cn-south-1", "obs.cn-south-1.myhuaweicloud.com"},
      {"ap-southeast-1", "obs.ap-southeast-1.myhuaweicloud.com"},
      {"ap-southeast-2", "obs.ap-southeast-2.myhwclouds.com"},
  };
  return t;
}

std::string lookup(const table& t, const std::string& key, const std::string& fallback) {
  auto it = t.find(key);
  return it == t.end() ? fallback : it->second;
}

}  // namespace

std::string getS3Endpoint(const std::string& region) {
  // A region that is not in the table goes to the general Amazon host, so a missing entry does not
  // fail the request here.
  return lookup(s3EndpointTable(), region, std::string(s3utils::kAmazonS3Host));
}
std::string getDOEndpoint(const http::URL& endpoint, const std::string& region) {
  // Unlike the other providers, an unknown region keeps the endpoint's own host.
  return lookup(digitalOceanEndpointTable(), region, endpoint.Host);
}
std::string getAliEndpoint(const std::string& region) {
  return lookup(alibabaEndpointTable(), region, "oss-cn-hangzhou.aliyuncs.com");
}
std::string getWasabiEndpoint(const std::string& region) {
  return lookup(wasabiEndpointTable(), region, "s3.wasabisys.com");
}
std::string getHuaweiEndpoint(const std::string& region) {
  return lookup(huaweiEndpointTable(), region, "obs.cn-north-1.myhwclouds.com");
}

// Recognises the FIPS hosts of four US regions, plain and dualstack, such as
// "s3-fips.us-east-1.amazonaws.com", and then the GovCloud ones. makeTargetURL leaves such a host
// alone, because the region table would swap it for a non-FIPS one.
bool IsAmazonFIPSEndpoint(const http::URL& endpoint) {
  if (endpoint.empty()) return false;
  for (const char* r : {"us-east-1", "us-east-2", "us-west-1", "us-west-2"}) {
    if (endpoint.Host == fmt::format("s3-fips.{}.amazonaws.com", r) ||
        endpoint.Host == fmt::format("s3-fips.dualstack.{}.amazonaws.com", r)) {
      return true;
    }
  }
  return s3utils::IsAmazonFIPSGovCloudEndpoint(endpoint);
}

// The order is the caller's region, then the one written in the endpoint's host, then "us-east-1",
// so the result is never empty.
std::string getDefaultLocation(const http::URL& endpoint, const std::string& regionOverride) {
  if (!regionOverride.empty()) return regionOverride;
  std::string region = s3utils::GetRegionFromURL(endpoint);
  return region.empty() ? "us-east-1" : region;
}

// --- request building ---

bool Client::isVirtualHostStyleRequest(const http::URL& endpoint, const std::string& bucket) const {
  // Without a bucket there is no name to put in front of the host, so this test comes before the
  // caller's lookup choice. That choice in turn beats the automatic check.
  if (bucket.empty()) return false;
  if (lookup_ == BucketLookupType::BucketLookupDNS) return true;
  if (lookup_ == BucketLookupType::BucketLookupPath) return false;
  return s3utils::IsVirtualHostSupported(endpoint, bucket);
}

Result<http::URL> Client::makeTargetURL(const std::string& bucket, const std::string& object,
                                        const std::string& location, bool isVirtualHostStyle,
                                        const http::Values& query) const {
  const http::URL endpoint = EndpointURL();
  std::string host = endpoint.Host;
  if (s3utils::IsAmazonEndpoint(endpoint)) {
    if (!s3AccelerateEndpoint_.empty() && !bucket.empty()) {
      // In virtual-host style a period would split the bucket into several DNS labels, so the
      // request is refused here, before anything is sent.
      if (bucket.find('.') != std::string::npos) {
        return Unexpected(ErrorResponse{
            .Code = "InvalidArgument",
            .Message = "The name of the bucket used for Transfer Acceleration must be DNS-compliant and must not "
                       "contain periods \u2018.\u2019.",
            .BucketName = bucket,
            .StatusCode = 400});
      }
      host = s3AccelerateEndpoint_;
    } else if (!IsAmazonFIPSEndpoint(endpoint)) {
      host = getS3Endpoint(location);
    }
  }
  if (s3utils::IsDigitalOceanEndpoint(endpoint).first) host = getDOEndpoint(endpoint, location);
  if (s3utils::IsAlibabaEndpoint(endpoint)) host = getAliEndpoint(location);
  if (s3utils::IsWasabiEndpoint(endpoint)) host = getWasabiEndpoint(location);
  if (s3utils::IsHuaweiEndpoint(endpoint)) host = getHuaweiEndpoint(location);

  // The last colon starts a port unless a "]" follows it. In "[::1]" the colon belongs to the
  // address and nothing is cut; "[::1]:443" under https becomes "[::1]", and "host:9000" keeps its
  // port.
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    std::string port = host.substr(colon + 1);
    if ((endpoint.Scheme == "http" && port == "80") || (endpoint.Scheme == "https" && port == "443")) {
      host = host.substr(0, colon);
    }
  }
  std::string text = endpoint.Scheme + "://" + host + "/";
  if (!bucket.empty()) {
    if (isVirtualHostStyle) {
      text = endpoint.Scheme + "://" + bucket + "." + host + "/";
    } else {
      text += bucket + "/";
    }
    // The object is added within the bucket branch, so an object name without a bucket does not
    // reach the URL.
    if (!object.empty()) text += s3utils::EncodePath(object);
  }
  if (!query.empty()) text += "?" + s3utils::QueryEncode(query);
  return http::ParseURL(text);
}

Result<http::Request> Client::newRequest(const Context& ctx, std::string method, const requestMetadata& metadata) {
  if (method.empty()) method = "POST";

  std::string location = metadata.BucketLocation;
  // A location given in the metadata skips the lookup, which may need a request of its own;
  // requests without a bucket skip it as well.
  if (location.empty() && !metadata.BucketName.empty()) {
    VORERERO_TRY(location, getBucketLocation(metadata.BucketName));
  }
  if (location.empty()) location = getDefaultLocation(EndpointURL(), region_);

  // A PUT with neither object nor query creates a bucket. It is sent in path style because the
  // bucket's own host name may not exist yet. A PUT that changes a bucket setting carries a query
  // and is not caught by this.
  const bool isMakeBucket = metadata.ObjectName.empty() && method == "PUT" && metadata.QueryValues.empty();
  const bool isVirtualHost = isVirtualHostStyleRequest(EndpointURL(), metadata.BucketName) && !isMakeBucket;

  http::Request req;
  VORERERO_TRY(req.Url,
               makeTargetURL(metadata.BucketName, metadata.ObjectName, location, isVirtualHost, metadata.QueryValues));
  req.Method = method;
  req.Ctx = ctx;

  VORERERO_TRY(auto value, credentialsValue());
  SignatureType signerType = value.SignerType;
  // Anonymous is tested first, so the endpoint's override cannot force a signature when there are
  // no keys to sign with.
  if (credentials::IsAnonymous(signerType)) {
    signerType = SignatureType::SignatureAnonymous;
  } else if (overrideSignerType_ != SignatureType::SignatureDefault) {
    signerType = overrideSignerType_;
  }

  // A presigned URL carries its signature in the query, so the request is returned before user
  // agent, custom headers and body are added. The time comes from signingNow, which tests can
  // freeze.
  if (metadata.Expires != 0 && metadata.PresignURL) {
    if (credentials::IsAnonymous(signerType)) {
      return Unexpected(errInvalidArgument("Presigned URLs cannot be generated with anonymous credentials."));
    }
    if (credentials::IsV2(signerType)) {
      signer::PreSignV2At(req, value.AccessKeyID, value.SecretAccessKey, metadata.Expires, isVirtualHost, signingNow());
    } else if (credentials::IsV4(signerType)) {
      signer::PreSignV4At(req, value.AccessKeyID, value.SecretAccessKey, value.SessionToken, location, metadata.Expires,
                          signingNow());
    }
    return req;
  }

  // The order sets the precedence: metadata headers replace the user agent or each other's
  // defaults, and the client's raw headers come last and win. For each name just the first value
  // is sent.
  setUserAgent(req);
  for (const auto& [name, values] : metadata.CustomHeader) {
    if (!values.empty()) http::HeaderSet(req.Headers, name, values.front());
  }
  if (rawRequestHeaders_) {
    for (const auto& [name, values] : *rawRequestHeaders_) {
      if (!values.empty()) http::HeaderSet(req.Headers, name, values.front());
    }
  }
  // For this host names such as "X-Amz-Acl" are sent as "x-amz-acl", except the two named below.
  // The renamed entries are gathered in a separate map and merged after the loop, so the map does
  // not grow while it is being walked.
  if (EndpointURL().Hostname() == kIonosHost) {
    http::Header moved;
    for (auto it = req.Headers.begin(); it != req.Headers.end();) {
      if (it->first.starts_with("X-Amz") && it->first != "X-Amz-Decoded-Content-Length" && it->first != "X-Amz-Date") {
        moved[vorerero::ascii::ToLower(it->first)] = std::move(it->second);
        it = req.Headers.erase(it);
      } else {
        ++it;
      }
    }
    req.Headers.merge(moved);
  }

  // A length of 0 sends no body even if a reader is given, while a negative length still attaches
  // it. The reader stays the caller's and must live until the request is done.
  if (metadata.ContentLength != 0 && metadata.ContentBody != nullptr) req.Body = borrow(metadata.ContentBody);
  req.ContentLength = metadata.ContentLength;
  if (!metadata.ContentMD5Base64.empty()) http::HeaderSet(req.Headers, "Content-Md5", metadata.ContentMD5Base64);

  if (credentials::IsAnonymous(signerType)) return req;
  // V2 is tested before the streaming flag, so a V2 request is signed the ordinary way even when
  // the flag is set.
  if (credentials::IsV2(signerType)) {
    signer::SignV2(req, value.AccessKeyID, value.SecretAccessKey, isVirtualHost);
  } else if (metadata.streamingSignature) {
    // Streaming V4 wraps the body in signed chunks, so the bytes on the wire outnumber the payload
    // and a plain Content-Length would not match. The payload's own length is passed to the signer
    // instead.
    http::HeaderDel(req.Headers, "Content-Length");
    signer::StreamingSignV4(req, value.AccessKeyID, value.SecretAccessKey, value.SessionToken, location,
                            metadata.ContentLength, std::chrono::system_clock::now());
  } else {
    // V4 signs this header, so it must be set before SignV4. A value already supplied as a header
    // is kept; next comes the metadata's hash, and without one the payload is marked unsigned.
    if (http::HeaderGet(req.Headers, "X-Amz-Content-Sha256").empty()) {
      http::HeaderSet(
          req.Headers, "X-Amz-Content-Sha256",
          metadata.ContentSHA256Hex.empty() ? std::string(signer::kUnsignedPayload) : metadata.ContentSHA256Hex);
    }
    signer::SignV4(req, value.AccessKeyID, value.SecretAccessKey, value.SessionToken, location);
  }
  return req;
}

Result<http::Response> Client::executeMethod(const Context& ctx, const std::string& method,
                                             const requestMetadata& metadata) {
  auto req = newRequest(ctx, method, metadata);
  if (!req) {
    // Idle connections are dropped after a failure, so the next request starts on a fresh one.
    httpClient_->CloseIdleConnections();
    return Unexpected(req.error());
  }
  req->Ctx = ctx;
  auto resp = do_(*req);
  if (!resp) {
    httpClient_->CloseIdleConnections();
    return Unexpected(resp.error());
  }
  // Nothing can be learned when the caller gave the location or the client has a fixed region;
  // such a reply goes back untouched, as does any status other than 400.
  if (resp->StatusCode != 400 || !metadata.BucketLocation.empty() || !region_.empty()) return resp;

  // A 400 reply for a bucket whose region was looked up or guessed may name
  // the right region: learn it for the next request.
  auto parsed = parseErrorResponse(*resp, metadata.BucketName, metadata.ObjectName);
  // The caller gets the parse error and not the reply, so the reply has to be closed here.
  if (!parsed) {
    httpClient_->CloseIdleConnections();
    closeResponse(&*resp);
    return Unexpected(parsed.error());
  }
  if (!parsed->Region.empty() && !metadata.BucketName.empty())
    bucketLocCache_->Set(metadata.BucketName, parsed->Region);
  // The 400 reply itself is still returned and the request is not repeated. Its body stays
  // readable, so the caller can parse the error again.
  return resp;
}

std::pair<std::unordered_map<std::string, std::unique_ptr<hashWrapper>>, std::unordered_map<std::string, std::string>>
Client::hashMaterials(bool isMd5Requested) const {
  // Chooses the digests for an upload. With the default or V4 signer, TLS gets MD5 and plain HTTP
  // gets SHA-256; anonymous requests get MD5, and V2 gets none by itself. A request for MD5 adds
  // it in every case, so plain HTTP with V4 then has both.
  std::unordered_map<std::string, std::unique_ptr<hashWrapper>> algos;
  switch (overrideSignerType_) {
    case SignatureType::SignatureDefault:
    case SignatureType::SignatureV4:
      if (secure_) {
        algos["md5"] = md5Hasher_();
      } else {
        algos["sha256"] = sha256Hasher_();
      }
      break;
    case SignatureType::SignatureAnonymous:
      algos["md5"] = md5Hasher_();
      break;
    default:
      break;
  }
  if (isMd5Requested) algos["md5"] = md5Hasher_();
  // The second map is returned empty: the hashers are fresh and have read no data yet.
  return std::make_pair(std::move(algos), std::unordered_map<std::string, std::string>{});
}

}  // namespace s3client
