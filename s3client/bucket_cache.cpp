// Bucket locations: asked once per bucket and cached, with the providers'
// rules for refusals, DigitalOcean's other regions and Huawei's reply form.
#include <fmt/format.h>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/client.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/pkg/signer/signer.h"
#include "s3client/xml_decoder.h"

namespace s3client {

namespace {

using vorerero::Unexpected;
namespace errors = vorerero::errors;
using credentials::SignatureType;

// The order here is the order in which the regions are tried.
constexpr const char* kDigitalOceanRegions[] = {"nyc3", "ams3", "sgp1", "sfo2"};

// An error that carries no service reply, such as a failed connection, gives null and does not
// count as a missing bucket.
bool isNoSuchBucket(const Error& err) {
  const ErrorResponse* r = AsErrorResponse(err);
  return r != nullptr && r->Code == "NoSuchBucket";
}

}  // namespace

// Keeps the list's order and drops the region already asked: for "ams3" the result is nyc3, sgp1,
// sfo2.
Result<std::vector<std::string>> getDigitalOceanRetryRegions(const std::string& endpointRegion) {
  std::vector<std::string> out;
  for (const char* r : kDigitalOceanRegions) {
    if (endpointRegion != r) out.emplace_back(r);
  }
  if (out.empty()) return Unexpected(errors::New("No other Digital Ocean regions to retry"));
  return out;
}

Result<std::string> Client::GetBucketLocation(const Context&, const std::string& bucket) {
  if (Error err = s3utils::CheckValidBucketName(bucket)) return Unexpected(err);
  return getBucketLocation(bucket);
}

Result<std::string> Client::getBucketLocation(const std::string& bucket) {
  auto region = getBucketLocationCall(bucket);
  auto [isDO, endpointRegion] = s3utils::IsDigitalOceanEndpoint(EndpointURL());
  if (isDO && !region && isNoSuchBucket(region.error())) return retryDigitalOceanGetLocation(endpointRegion, bucket);
  // Alibaba refuses the location question on some hosts; its bucket
  // listing names each bucket's location and fills the cache.
  if (!region && s3utils::IsAlibabaEndpoint(EndpointURL())) {
    const ErrorResponse* e = AsErrorResponse(region.error());
    if (e && e->Code == "SecondLevelDomainForbidden") {
      (void)ListBuckets(Context::Background());  // only its cache side effect counts
      // Answered from the cache if the listing named the bucket; otherwise the question is sent
      // again and its refusal is returned.
      return getBucketLocationCall(bucket);
    }
  }
  return region;
}

// A null endpoint means the client's own. The cache is keyed by bucket alone, so a location learnt
// through a tried endpoint later answers for every endpoint. Only successful answers are stored; a
// failure is asked again next time.
Result<std::string> Client::getBucketLocationCall(const std::string& bucket, const http::URL* endpoint) {
  if (Error err = s3utils::CheckValidBucketName(bucket)) return Unexpected(err);
  if (auto [region, found] = bucketLocCache_->Get(bucket); found) return region;
  VORERERO_TRY(http::Request req, getBucketLocationRequest(bucket, endpoint));
  VORERERO_TRY(http::Response resp, do_(req));
  // The result is held until the reply is closed, because VORERERO_TRY returns at once on failure
  // and would leave the reply open.
  auto region = processBucketLocationResponse(resp, bucket);
  closeResponse(&resp);
  VORERERO_TRY(std::string answer, std::move(region));
  bucketLocCache_->Set(bucket, answer);
  return answer;
}

Result<http::Request> Client::getBucketLocationRequest(const std::string& bucket, const http::URL* endpoint) {
  http::URL url = endpoint ? *endpoint : EndpointURL();
  // Drops a port that is the scheme's default, so https with port 443 keeps the bare host name,
  // while http with port 443 keeps its port.
  if (std::string port = url.Port();
      (url.Scheme == "http" && port == "80") || (url.Scheme == "https" && port == "443")) {
    url.Host = url.Hostname();
  }
  http::URL target;
  if (s3utils::IsVirtualHostSupported(url, bucket) && s3utils::IsAliyunOSSEndpoint(url)) {
    VORERERO_TRY(auto parsed, http::ParseURL(fmt::format("{}://{}.{}/?location", url.Scheme, bucket, url.Host)));
    target = parsed;
  } else {
    target = url;
    target.Path = "/" + bucket + "/";
    // The encoded path copied with the endpoint would no longer match the new Path.
    target.RawPath.clear();
    target.RawQuery = "location=";
  }
  http::Request req;
  req.Method = "GET";
  req.Url = std::move(target);
  setUserAgent(req);

  VORERERO_TRY(auto value, credentialsValue());
  SignatureType signerType = value.SignerType;
  // Tested before the override, so a client without credentials sends the request unsigned even
  // when a signer type is forced.
  if (credentials::IsAnonymous(signerType)) return req;
  if (overrideSignerType_ != SignatureType::SignatureDefault) signerType = overrideSignerType_;
  if (credentials::IsV2(signerType)) {
    signer::SignV2(req, value.AccessKeyID, value.SecretAccessKey, /*virtualHost=*/false);
    return req;
  }
  static const std::string kEmptySHA256 = vorerero::encoding::HexEncode(vorerero::digest::SHA256(""));
  // Set before signing so that the signature covers it. Over https the payload is declared
  // unsigned; over http the hash of the empty body is sent.
  http::HeaderSet(req.Headers, "X-Amz-Content-Sha256", secure_ ? std::string(signer::kUnsignedPayload) : kEmptySHA256);
  // The bucket's region is what is being asked, so without a configured one the request is signed
  // for us-east-1.
  signer::SignV4(req, value.AccessKeyID, value.SecretAccessKey, value.SessionToken,
                 region_.empty() ? "us-east-1" : region_);
  return req;
}

Result<std::string> processBucketLocationResponse(http::Response& resp, const std::string& bucket) {
  if (resp.StatusCode != 200) {
    ErrorResponse e = httpRespToErrorResponse(&resp, bucket, "");
    // These refusals still settle the location: the error's Region is the answer, or us-east-1
    // when it names none.
    if (e.Code == "AccessDenied" || e.Code == "InvalidRegion" || e.Code == "AuthorizationHeaderMalformed") {
      return e.Region.empty() ? std::string("us-east-1") : e.Region;
    }
    if (e.Code == "NotImplemented" && e.Server == "AmazonSnowball") return std::string("snowball");
    return Unexpected(e);
  }
  pugi::xml_document doc;
  if (Error err = xmlDecoder(*resp.Body, doc)) return Unexpected(err);
  pugi::xml_node root = doc.document_element();
  std::string region;
  if (s3utils::IsHuaweiEndpoint(resp.RequestURL)) {
    if (std::string_view(root.name()) != "CreateBucketConfiguration") {
      return Unexpected(errors::Errorf("expected element type <CreateBucketConfiguration> but have <{}>", root.name()));
    }
    region = childText(root, "LocationConstraint");
  } else {
    // The region is the root's own text, as in <LocationConstraint>eu-west-1</LocationConstraint>.
    // Its pieces are joined, since text and CDATA are separate nodes, and child elements are
    // passed over.
    for (pugi::xml_node child : root.children()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) region += child.value();
    }
  }
  // S3 leaves the constraint empty for us-east-1, and EU is its old name for eu-west-1.
  if (region.empty()) return std::string("us-east-1");
  if (region == "EU") return std::string("eu-west-1");
  return region;
}

Result<std::string> Client::retryDigitalOceanGetLocation(const std::string& endpointRegion, const std::string& bucket) {
  VORERERO_TRY(auto regions, getDigitalOceanRetryRegions(endpointRegion));
  // The regions are tried without moving the shared endpoint, so that the
  // client's other requests (and other searches) never see a region that
  // was only tried; it moves once, to the region that answered.
  const http::URL original = EndpointURL();
  for (const auto& region : regions) {
    http::URL moved = original;
    moved.Host = s3utils::ReplaceDigitalOceanRegion(original.Host, region);
    auto answer = getBucketLocationCall(bucket, &moved);
    // Only a missing bucket leads on to the next region; any other outcome ends the search and is
    // returned.
    if (!answer && isNoSuchBucket(answer.error())) continue;
    endpointURL_->Store(std::move(moved));
    return answer;
  }
  return Unexpected(errors::New("Bucket not found"));
}

}  // namespace s3client
