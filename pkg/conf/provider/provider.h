// The storage-provider catalogue: which provider an endpoint belongs to,
// whether an endpoint is acceptable at all, the region network of each
// provider and the services table of display names and protocols.
//
// The two tables are built on first use and only read afterwards; every
// function here is safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vorerero::conf::provider {

// The key of a storage provider ("fs", "amazon", ..., "unknown").
using Provider = std::string;

inline constexpr std::string_view kFS = "fs";
inline constexpr std::string_view kDezod = "dezod";
inline constexpr std::string_view kAmazon = "amazon";
inline constexpr std::string_view kAlibaba = "alibaba";
inline constexpr std::string_view kDigitalOcean = "digitalocean";
inline constexpr std::string_view kDreamHost = "dreamhost";
inline constexpr std::string_view kDreamHostLegacy = "dreamhost-legacy";
inline constexpr std::string_view kExoscale = "exoscale";
inline constexpr std::string_view kGoogle = "google";
inline constexpr std::string_view kAzure = "azure";
inline constexpr std::string_view kElastx = "elastx";
inline constexpr std::string_view kRackspace = "rackspace";
inline constexpr std::string_view kWasabi = "wasabi";
inline constexpr std::string_view kGridscale = "gridscale";
inline constexpr std::string_view kPilw = "pilw";
inline constexpr std::string_view kIonos = "ionos";
inline constexpr std::string_view kEntercloudsuite = "entercloudsuite";
inline constexpr std::string_view kHuawei = "huawei";
inline constexpr std::string_view kBackblaze = "backblaze";
inline constexpr std::string_view kUnknown = "unknown";

// How a backend is spoken to.
using Protocol = std::string;

inline constexpr std::string_view kProtocolFS = "fs";
inline constexpr std::string_view kProtocolAWSV4 = "awsV4";
inline constexpr std::string_view kProtocolAWSV2 = "awsV2";
inline constexpr std::string_view kProtocolGoogle = "google";
inline constexpr std::string_view kProtocolAzure = "azure";
inline constexpr std::string_view kProtocolSwiftV1 = "swiftV1";
inline constexpr std::string_view kProtocolSwiftV2 = "swiftV2";
inline constexpr std::string_view kProtocolSwiftV3 = "swiftV3";

// A site position in decimal degrees, north and east positive.
struct LatLon {
  double Lat = 0;
  double Lon = 0;
  friend bool operator==(const LatLon&, const LatLon&) = default;
};

// One region of a provider's network.
struct Region {
  std::string Name;  // display name; set for "amazon" only
  bool Default = false;
  std::vector<LatLon> Sites;
  // The region name towards the provider when it differs from the code.
  std::string UpstreamOverride;
};

// Region code -> region.
using Network = std::map<std::string, Region, std::less<>>;

struct Service {
  std::string Name;
  std::string Endpoint;
  std::vector<provider::Protocol> Protocol;
};

// The region networks of the 17 providers that have one ("fs", "dezod" and
// "unknown" have none: absent, not an error).
const std::map<Provider, Network, std::less<>>& Networks();
// Display name, usual endpoint and protocols of 18 providers (all but
// "dreamhost-legacy" and "unknown").
const std::map<Provider, Service, std::less<>>& Services();

// The parts of a parsed URL that the catalogue reads. Scheme is lower case;
// Host keeps its port ("host:8080") and its case.
struct URL {
  std::string Scheme;
  std::string Host;
  std::string Path;
};

// The provider of an endpoint: "fs" for a file URL, else the first provider
// whose domain occurs in the host (a case-sensitive substring test), else
// "unknown". Never fails.
Provider FromURL(const URL& url);
// FromURL of the parsed text; text that does not parse is "unknown".
Provider FromEndpoint(std::string_view endpoint);

// The invalid-endpoint error, "storage provider endpoint is not valid".
// Every failure of ValidateEndpoint matches it under errors::Is.
extern const Error ErrInvalidEndpoint;

// nil when endpoint is an absolute URI or absolute path with the scheme
// "file" (and a path), "http", or "https" (and a host).
Error ValidateEndpoint(std::string_view endpoint);

}  // namespace vorerero::conf::provider
