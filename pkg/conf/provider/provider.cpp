#include "pkg/conf/provider/provider.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <utility>

#include "pkg/base/ascii.h"

namespace vorerero::conf::provider {

namespace {

// The error type of the package. Two values are the same error when their
// messages are, whatever their causes: a failure that carries the parser's
// error still matches ErrInvalidEndpoint.
struct providerError {
  std::string message;
  Error cause;

  std::string Message() const { return cause ? message + ": " + cause.Message() : message; }
  Error Unwrap() const { return cause; }
  bool Is(const Error& target) const {
    const providerError* other = errors::As<providerError>(target);
    return other != nullptr && other->message == message;
  }
};

constexpr std::string_view kInvalidEndpointMessage = "storage provider endpoint is not valid";

// Host texts in the order they are tried; the first one found anywhere in
// the host decides. The legacy DreamHost host lies inside DreamHost's
// domain, so it comes first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kHostMatches = {{
    {"blob.core.windows.net", kAzure},
    {".amazonaws.com", kAmazon},
    {".aliyuncs.com", kAlibaba},
    {".digitaloceanspaces.com", kDigitalOcean},
    {"objects-us-west-1.dream.io", kDreamHostLegacy},
    {".dream.io", kDreamHost},
    {".exo.io", kExoscale},
    {".googleapis.com", kGoogle},
    {"ops.elastx.cloud", kElastx},
    {".rackspacecloud.com", kRackspace},
    {".entercloudsuite.com", kEntercloudsuite},
    {".wasabisys.com", kWasabi},
    {"api.backblazeb2.com", kBackblaze},
    {"gos3.io", kGridscale},
    {".profitbricks.com", kIonos},
    {".pilw.io", kPilw},
    {".myhuaweicloud.com", kHuawei},
    {".myhwclouds.com", kHuawei},
}};

URL fromView(const boost::urls::url_view& u) {
  return URL{ascii::ToLower(u.scheme()), std::string(u.encoded_host_and_port()), std::string(u.encoded_path())};
}

// The host without its port; a host that does not split is used whole.
std::string_view hostname(std::string_view host) {
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(1, end - 1);
  }
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || host.find(':') != colon) return host;
  return host.substr(0, colon);
}

Error invalidEndpoint(Error cause) { return providerError{std::string(kInvalidEndpointMessage), std::move(cause)}; }

}  // namespace

const Error ErrInvalidEndpoint = invalidEndpoint(Error());

Provider FromURL(const URL& url) {
  if (url.Scheme == "file") return Provider(kFS);
  std::string_view host = hostname(url.Host);
  for (const auto& [text, provider] : kHostMatches) {
    if (host.find(text) != std::string_view::npos) return Provider(provider);
  }
  return Provider(kUnknown);
}

Provider FromEndpoint(std::string_view endpoint) {
  auto u = boost::urls::parse_uri_reference(endpoint);
  if (!u) return Provider(kUnknown);
  return FromURL(fromView(*u));
}

Error ValidateEndpoint(std::string_view endpoint) {
  // An absolute URI, or an absolute path; relative references are refused.
  boost::system::result<boost::urls::url_view> u =
      endpoint.starts_with('/') ? boost::urls::parse_origin_form(endpoint) : boost::urls::parse_uri(endpoint);
  if (!u) return invalidEndpoint(errors::Errorf("{}", u.error().message()));
  URL url = fromView(*u);
  if (url.Scheme == "file") {
    if (url.Path.empty()) return errors::Errorf("endpoint with URI scheme file missing path: {}", ErrInvalidEndpoint);
    return {};
  }
  if (url.Scheme == "http") return {};
  if (url.Scheme == "https") {
    if (url.Host.empty()) {
      return errors::Errorf("endpoint with URI scheme {} missing host: {}", url.Scheme, ErrInvalidEndpoint);
    }
    return {};
  }
  return errors::Errorf("endpoint with URI scheme {} not supported: {}", url.Scheme, ErrInvalidEndpoint);
}

}  // namespace vorerero::conf::provider
