// The fixed catalogue: the region network of each provider (region codes,
// the default region, approximate site positions, display names for
// "amazon") and the services table.
#include "pkg/conf/provider/provider.h"

namespace vorerero::conf::provider {

namespace {

// Turns literal tables into two lookup maps, one from provider to its regions and one from
// provider to its service entry. Rows of this type go through network(), which copies their text
// into Region records, and buildNetworks() gathers the results; buildServices() fills the other
// map directly. Networks() and Services() each build their map on the first call and then return
// the same constant object. The maps are filled independently, so a provider may be in one and not
// in the other. A site is latitude first, then longitude, and a row without a name gets an empty
// one.
struct RegionRow {
  std::string_view code;
  LatLon site;
  std::string_view name = {};
};

// A network where every region has one site; def names the default
// region ("" for none).
Network network(std::initializer_list<RegionRow> rows, std::string_view def) {
  // The loop uses emplace, which keeps the entry already present: if a code is listed twice, the
  // first row stays and the later one is dropped silently.
  Network n;
  for (const RegionRow& r : rows) {
    // The default flag comes from comparing the code with def, not from the row's position. With
    // def "nyc3", nyc3 gets true and ams3 gets false. A def that matches no row leaves the network
    // without a default and raises no error. The last field stays empty here; entercloudsuite() is
    // the place that fills it.
    n.emplace(std::string(r.code), Region{std::string(r.name), r.code == def, {r.site}, {}});
  }
  return n;
}

// The sites of other regions of n, for a region that spans them.
std::vector<LatLon> sitesOf(const Network& n, std::initializer_list<std::string_view> codes) {
  // Each code must already be in n and have at least one site, since neither is checked before the
  // dereference. Only the first site is taken, and the output follows the order of codes.
  std::vector<LatLon> out;
  for (std::string_view c : codes) out.push_back(n.find(c)->second.Sites.front());
  return out;
}

// The one network whose rows carry display names; the others leave Region's name empty.
Network amazon() {
  return network(
      {
          {"us-east-1", {38.13, -78.45}, "US East (N. Virginia)"},
          {"us-east-2", {39.96, -83.0}, "US East (Ohio)"},
          {"us-west-1", {37.35, -121.96}, "US West (N. California)"},
          {"us-west-2", {45.84, -119.7}, "US West (Oregon)"},
          {"ca-central-1", {45.5, -73.6}, "Canada (Central)"},
          {"ap-south-1", {19.08, 72.88}, "Asia Pacific (Mumbai)"},
          {"ap-southeast-1", {1.37, 103.8}, "Asia Pacific (Singapore)"},
          {"ap-southeast-2", {-33.86, 151.2}, "Asia Pacific (Sydney)"},
          {"ap-northeast-1", {35.41, 139.42}, "Asia Pacific (Tokyo)"},
          {"ap-northeast-2", {37.56, 126.98}, "Asia Pacific (Seoul)"},
          {"ap-northeast-3", {34.69, 135.49}, "Asia Pacific (Osaka-Local)"},
          {"cn-north-1", {39.9, 116.4}, "China (Beijing)"},
          {"cn-northwest-1", {37.5, 105.2}, "China (Ningxia)"},
          {"eu-central-1", {50.0, 8.0}, "EU (Frankfurt)"},
          {"eu-west-1", {53.35, -6.26}, "EU (Ireland)"},
          {"eu-west-2", {51.51, -0.13}, "EU (London)"},
          {"eu-west-3", {48.86, 2.35}, "EU (Paris)"},
          {"sa-east-1", {-23.55, -46.63}, "South America (São Paulo)"},
          {"eu-north-1", {59.33, 18.07}, "EU (Stockholm)"},
          {"me-south-1", {26.07, 50.55}, "Middle East (Bahrain)"},
      },
      "us-east-1");
}

// The codes keep their "oss-" prefix as part of the key, so a lookup with "cn-beijing" finds
// nothing while "oss-cn-beijing" does.
Network alibaba() {
  return network(
      {
          {"oss-cn-hangzhou", {30.27, 120.16}},    {"oss-cn-shanghai", {31.23, 121.47}},
          {"oss-cn-qingdao", {36.07, 120.38}},     {"oss-cn-beijing", {39.9, 116.4}},
          {"oss-cn-zhangjiakou", {40.81, 114.88}}, {"oss-cn-huhehaote", {40.84, 111.75}},
          {"oss-cn-shenzhen", {22.54, 114.06}},    {"oss-cn-hongkong", {22.32, 114.17}},
          {"oss-us-west-1", {37.37, -121.92}},     {"oss-us-east-1", {38.95, -77.45}},
          {"oss-ap-southeast-1", {1.35, 103.82}},  {"oss-ap-southeast-2", {-33.87, 151.21}},
          {"oss-ap-southeast-3", {3.14, 101.69}},  {"oss-ap-southeast-5", {-6.21, 106.85}},
          {"oss-ap-northeast-1", {35.68, 139.69}}, {"oss-ap-south-1", {19.08, 72.88}},
          {"oss-eu-central-1", {50.11, 8.68}},     {"oss-me-east-1", {25.2, 55.27}},
          {"oss-eu-west-1", {51.0, 0.0}},
      },
      "oss-us-east-1");
}

// Built in two steps, because sitesOf() reads the single-site regions and so needs them in n
// first. The default, us-east1, is set in the first step and the multi-regions do not change it.
Network google() {
  Network n = network(
      {
          {"northamerica-northeast1", {45.5, -73.57}},
          {"us-central1", {41.26, -95.86}},
          {"us-east1", {33.8361, -81.1637}},
          {"us-east4", {39.04, -77.49}},
          {"us-west1", {45.6, -121.18}},
          {"southamerica-east1", {-23.55, -46.63}},
          {"europe-west1", {50.45, 3.82}},
          {"europe-west2", {51.51, -0.13}},
          {"europe-west3", {50.11, 8.68}},
          {"europe-west4", {53.44, 6.84}},
          {"asia-east1", {24.05, 120.52}},
          {"asia-northeast1", {35.68, 139.69}},
          {"asia-south1", {19.08, 72.88}},
          {"asia-southeast1", {1.35, 103.82}},
          {"australia-southeast1", {-33.87, 151.21}},
          {"asia-east2", {22.32, 114.17}},
          {"europe-north1", {60.57, 27.19}},
          {"us-west2", {34.05, -118.24}},
      },
      "us-east1");
  // The multi-regions lie where their member regions do.
  n["asia"].Sites = sitesOf(n, {"asia-east1", "asia-northeast1", "asia-south1", "asia-southeast1"});
  // Indexing creates the "eu" entry and only its sites are set, so the other fields keep Region's
  // defaults.
  n["eu"].Sites = sitesOf(n, {"europe-west1", "europe-west2", "europe-west3", "europe-west4"});
  // Gives "us" four sites, beginning with {41.26, -95.86} from us-central1. Membership is listed
  // by hand: a new row in the table above does not join a multi-region until its code is added
  // here. For instance, us-west2 has a row but is not in this list.
  n["us"].Sites = sitesOf(n, {"us-central1", "us-east1", "us-east4", "us-west1"});
  return n;
}

// The empty def equals none of the codes, so no region here is flagged as default and callers have
// to cope with that. Sites are not unique either: australiacentral and australiacentral2 share
// {-35.31, 149.12}, so a position cannot serve to identify a region.
Network azure() {
  return network(
      {
          {"australiacentral", {-35.31, 149.12}},
          {"australiacentral2", {-35.31, 149.12}},
          {"australiaeast", {-33.86, 151.21}},
          {"australiasoutheast", {-37.81, 144.96}},
          {"brazilsouth", {-23.55, -46.63}},
          {"canadacentral", {43.65, -79.38}},
          {"canadaeast", {46.82, -71.22}},
          {"centralindia", {18.58, 73.92}},
          {"centralus", {41.59, -93.6}},
          {"eastasia", {22.27, 114.19}},
          {"eastus", {37.37, -79.82}},
          {"eastus2", {36.67, -78.39}},
          {"francecentral", {48.86, 2.35}},
          {"francesouth", {43.3, 5.37}},
          {"japaneast", {35.68, 139.77}},
          {"japanwest", {34.69, 135.5}},
          {"koreacentral", {37.57, 126.98}},
          {"koreasouth", {35.18, 129.08}},
          {"northcentralus", {41.88, -87.63}},
          {"northeurope", {53.35, -6.26}},
          {"southcentralus", {29.42, -98.49}},
          {"southeastasia", {1.28, 103.83}},
          {"southindia", {12.98, 80.16}},
          {"uksouth", {50.94, -0.8}},
          {"ukwest", {53.43, -3.08}},
          {"westcentralus", {40.89, -110.23}},
          {"westeurope", {52.37, 4.9}},
          {"westindia", {19.09, 72.87}},
          {"westus", {37.78, -122.42}},
          {"westus2", {47.23, -119.85}},
          {"chinaeast", {31.23, 121.47}},
          {"chinanorth", {39.9, 116.4}},
          {"chinaeast2", {31.23, 121.47}},
          {"chinanorth2", {39.9, 116.4}},
          {"germanycentral", {50.11, 8.68}},
          {"germanynortheast", {52.12, 11.63}},
      },
      "");
}

// Built without network(), which gives a region exactly one site and an empty last field. This
// single region, "eu", has three sites, is the default and sets the last field to "it-mil1".
Network entercloudsuite() {
  Network n;
  n.emplace("eu", Region{"", true, {{45.466667, 8.183333}, {50.1009, 8.6221}, {52.3102, 4.9151}}, "it-mil1"});
  return n;
}

// A region code has meaning only together with its provider: us-east-1 is at {38.13, -78.45} for
// kAmazon and at {39.04, -77.49} for kWasabi. No entry is added for kFS, kDezod or kUnknown, so a
// lookup must be ready to find nothing.
std::map<Provider, Network, std::less<>> buildNetworks() {
  std::map<Provider, Network, std::less<>> m;
  m.emplace(kAmazon, amazon());
  m.emplace(kAlibaba, alibaba());
  m.emplace(kGoogle, google());
  m.emplace(
      kDigitalOcean,
      network({{"nyc3", {40.71, -74.01}}, {"ams3", {52.37, 4.9}}, {"sgp1", {1.35, 103.82}}, {"sfo2", {37.77, -122.42}}},
              "nyc3"));
  m.emplace(kDreamHost, network({{"us-east-1", {39.04, -77.49}}}, "us-east-1"));
  // Kept apart from kDreamHost because FromURL tells the two apart by host:
  // objects-us-west-1.dream.io gives this provider, while objects-us-east-1.dream.io gives
  // kDreamHost. Services() has no entry for it.
  m.emplace(kDreamHostLegacy, network({{"us-west-1", {34.05, -118.24}}}, "us-west-1"));
  m.emplace(kExoscale, network({{"ch-dk-2", {47.38, 8.54}}, {"at-vie-1", {48.21, 16.37}}, {"de-fra-1", {50.11, 8.68}}},
                               "ch-dk-2"));
  m.emplace(kAzure, azure());
  m.emplace(kElastx, network({{"se-sto", {59.33, 18.07}}}, "se-sto"));
  // These codes are upper case and are compared exactly, so "iad" would not match "IAD".
  m.emplace(kRackspace, network({{"DFW", {32.9, -97.04}},
                                 {"ORD", {41.98, -87.9}},
                                 {"IAD", {38.95, -77.45}},
                                 {"LON", {51.5074, -0.1278}},
                                 {"SYD", {-33.87, 151.21}},
                                 {"HKG", {22.32, 114.17}}},
                                "IAD"));
  m.emplace(kWasabi, network({{"us-east-1", {39.04, -77.49}},
                              {"us-east-2", {38.75, -77.48}},
                              {"us-west-1", {45.52, -122.99}},
                              {"eu-central-1", {52.37, 4.9}}},
                             "us-east-1"));
  m.emplace(kBackblaze, network({{"us-west-b2", {38.58, -121.49}}}, "us-west-b2"));
  m.emplace(kGridscale, network({{"de-fra", {50.11, 8.68}}}, "de-fra"));
  m.emplace(kIonos, network({{"de", {49.01, 8.4}}}, "de"));
  m.emplace(kPilw, network({{"ee", {59.44, 24.75}}}, "ee"));
  m.emplace(kEntercloudsuite, entercloudsuite());
  // The two ap-southeast regions have the same site, so distance alone cannot choose between them.
  m.emplace(kHuawei, network({{"cn-north-1", {39.9, 116.4}},
                              {"cn-east-2", {31.23, 121.47}},
                              {"cn-south-1", {23.13, 113.26}},
                              {"ap-southeast-1", {22.2824, 114.1615}},
                              {"ap-southeast-2", {22.2824, 114.1615}}},
                             "cn-north-1"));
  return m;
}

std::map<Provider, Service, std::less<>> buildServices() {
  // The shared protocol list is copied into each entry that uses it, so an edit here reaches all
  // of those providers at once.
  const std::vector<Protocol> aws = {Protocol(kProtocolAWSV4), Protocol(kProtocolAWSV2)};
  std::map<Provider, Service, std::less<>> m;
  // FromURL decides this one by the "file" scheme before it looks at any host. The path must not
  // be empty, or ValidateEndpoint refuses the endpoint.
  m.emplace(kFS, Service{"Local File Storage", "file:///path/to/storage", {Protocol(kProtocolFS)}});
  // The sample host matches no text in kHostMatches, so FromEndpoint gives kUnknown for it and not
  // kDezod.
  m.emplace(kDezod, Service{"Custom",
                            "http://s3.example.com",
                            {Protocol(kProtocolAWSV4), Protocol(kProtocolAWSV2), Protocol(kProtocolGoogle),
                             Protocol(kProtocolAzure), Protocol(kProtocolSwiftV2), Protocol(kProtocolSwiftV1)}});
  m.emplace(kAmazon, Service{"AWS S3", "https://s3.amazonaws.com", aws});
  m.emplace(kAlibaba, Service{"Alibaba Cloud", "https://oss-cn-beijing.aliyuncs.com", aws});
  m.emplace(kDigitalOcean, Service{"Digital Ocean", "https://nyc3.digitaloceanspaces.com", aws});
  m.emplace(kDreamHost, Service{"DreamHost", "https://objects-us-east-1.dream.io", aws});
  m.emplace(kExoscale, Service{"Exoscale", "https://sos-ch-dk-2.exo.io", aws});
  m.emplace(kGoogle, Service{"Google Cloud Storage", "https://storage.googleapis.com", {Protocol(kProtocolGoogle)}});
  m.emplace(kAzure, Service{"Azure", "https://blob.core.windows.net", {Protocol(kProtocolAzure)}});
  // The port does no harm to recognition: hostname() cuts ops.elastx.cloud:5000 to
  // ops.elastx.cloud before the match.
  m.emplace(kElastx, Service{"Elastx", "https://ops.elastx.cloud:5000/v3", {Protocol(kProtocolSwiftV3)}});
  m.emplace(kRackspace, Service{"Rackspace",
                                "https://identity.api.rackspacecloud.com/v2.0",
                                {Protocol(kProtocolSwiftV2), Protocol(kProtocolSwiftV1)}});
  m.emplace(kWasabi, Service{"Wasabi", "https://s3.wasabisys.com", aws});
  m.emplace(kGridscale, Service{"Gridscale", "https://gos3.io", aws});
  m.emplace(kPilw, Service{"Pilw.io", "https://s3.pilw.io:8080", aws});
  m.emplace(kIonos, Service{"1&1 IONOS", "https://s3-de-central.profitbricks.com", aws});
  m.emplace(kEntercloudsuite, Service{"Entercloudsuite",
                                      "https://api.it-mil1.entercloudsuite.com/v2.0",
                                      {Protocol(kProtocolSwiftV2), Protocol(kProtocolSwiftV1)}});
  m.emplace(kHuawei, Service{"Huawei", "https://obs.cn-north-1.myhuaweicloud.com", aws});
  m.emplace(kBackblaze, Service{"BackBlaze B2", "https://api.backblazeb2.com", aws});
  return m;
}

}  // namespace

// The returned reference stays valid until the process ends.
const std::map<Provider, Network, std::less<>>& Networks() {
  // Initialization of a local static is thread-safe, so concurrent first calls build the map once.
  // It is never deleted, which keeps it usable even by code that runs during static destruction.
  static const auto* networks = new std::map<Provider, Network, std::less<>>(buildNetworks());
  return *networks;
}

const std::map<Provider, Service, std::less<>>& Services() {
  // Built separately from the networks, so neither function depends on the other having been
  // called first.
  static const auto* services = new std::map<Provider, Service, std::less<>>(buildServices());
  return *services;
}

}  // namespace vorerero::conf::provider
