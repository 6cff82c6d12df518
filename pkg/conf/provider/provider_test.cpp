/*
 * Pins the provider catalogue from the outside: how endpoints map to providers, which endpoints
 * are accepted and with what error text, and what the network and service tables hold. The first
 * two tests run tables of literal cases and print the endpoint on failure. The last one ties the
 * parts together by sending every service's usual endpoint through ValidateEndpoint and
 * FromEndpoint, so a change to a domain or to an endpoint has to agree with the other. The tests
 * share no fixture and do not depend on their order.
 */
#include "pkg/conf/provider/provider.h"

#include <gtest/gtest.h>

namespace vorerero::conf::provider {
namespace {

TEST(ProviderTest, FromEndpoint) {
  struct Case {
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"file:///var/data", "fs"},
      {"FILE:///var/data", "fs"},
      {"file://host", "fs"},
      {"https://s3.amazonaws.com", "amazon"},
      {"https://s3.eu-west-1.amazonaws.com:443/path", "amazon"},
      {"https://account.blob.core.windows.net", "azure"},
      {"https://oss-cn-beijing.aliyuncs.com", "alibaba"},
      {"https://nyc3.digitaloceanspaces.com", "digitalocean"},
      {"https://objects-us-west-1.dream.io", "dreamhost-legacy"},
      {"https://objects-us-east-1.dream.io", "dreamhost"},
      {"https://sos-ch-dk-2.exo.io", "exoscale"},
      {"https://storage.googleapis.com", "google"},
      {"https://ops.elastx.cloud:5000/v3", "elastx"},
      {"https://identity.api.rackspacecloud.com/v2.0", "rackspace"},
      {"https://api.it-mil1.entercloudsuite.com/v2.0", "entercloudsuite"},
      {"https://s3.wasabisys.com", "wasabi"},
      {"https://api.backblazeb2.com", "backblaze"},
      {"https://gos3.io", "gridscale"},
      {"https://s3-de-central.profitbricks.com", "ionos"},
      {"https://s3.pilw.io:8080", "pilw"},
      {"https://obs.cn-north-1.myhuaweicloud.com", "huawei"},
      {"https://obs.cn-north-1.myhwclouds.com", "huawei"},
      // A substring test: a proxy whose name embeds the domain still matches.
      {"http://s3.amazonaws.com.proxy.internal:9000", "amazon"},
      {"https://S3.AMAZONAWS.COM", "unknown"},  // case-sensitive
      {"http://127.0.0.1:9000", "unknown"},
      {"s3.amazonaws.com", "unknown"},  // a bare host parses as a path
      {"http://[::1", "unknown"},       // refused by the parser
      {"", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(FromEndpoint(c.endpoint), c.want) << c.endpoint;
  // Bypasses the parser: the "file" scheme decides alone, whatever the host and even with an empty
  // path.
  EXPECT_EQ(FromURL({"file", "somehost", ""}), "fs");
}

TEST(ProviderTest, ValidateEndpoint) {
  struct Case {
    const char* endpoint;
    const char* want;  // "" for valid
  } cases[] = {
      {"https://s3.amazonaws.com", ""},
      {"http://127.0.0.1:9000", ""},
      {"file:///var/data", ""},
      {"http:///nohost", ""},
      {"file://host", "endpoint with URI scheme file missing path: storage provider endpoint is not valid"},
      {"https:///bucket", "endpoint with URI scheme https missing host: storage provider endpoint is not valid"},
      {"ftp://host/x", "endpoint with URI scheme ftp not supported: storage provider endpoint is not valid"},
      {"/var/data", "endpoint with URI scheme  not supported: storage provider endpoint is not valid"},
  };
  for (const Case& c : cases) {
    Error err = ValidateEndpoint(c.endpoint);
    // A nil Error has an empty message, so this one comparison covers accepted and refused
    // endpoints alike.
    EXPECT_EQ(err.Message(), c.want) << c.endpoint;
    if (*c.want) {
      EXPECT_TRUE(errors::Is(err, ErrInvalidEndpoint)) << c.endpoint;
    }
  }
  // A parse failure carries the parser's error and still matches.
  for (const char* bad : {"relative/path", "http://[::1", "http://a b/", ""}) {
    // The fixed text comes first here and the parser's detail after it, the reverse of the rule
    // failures above, so only the prefix is compared.
    Error err = ValidateEndpoint(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(err.Message().starts_with("storage provider endpoint is not valid: ")) << err.Message();
    EXPECT_TRUE(errors::Is(err, ErrInvalidEndpoint));
    EXPECT_TRUE(err.Unwrap()) << bad;
  }
  // Matching goes by the error value and not by its text: a fresh error with the same message must
  // not pass as ErrInvalidEndpoint.
  EXPECT_FALSE(errors::Is(errors::New("storage provider endpoint is not valid"), ErrInvalidEndpoint));
}

TEST(ProviderTest, Networks) {
  const auto& networks = Networks();
  // Per provider, the number of regions and the code of the default one; "" means that no region
  // is the default, as for "azure".
  std::map<std::string, std::pair<size_t, std::string>> want = {
      {"amazon", {20, "us-east-1"}},
      {"alibaba", {19, "oss-us-east-1"}},
      {"google", {21, "us-east1"}},
      {"digitalocean", {4, "nyc3"}},
      {"dreamhost", {1, "us-east-1"}},
      {"dreamhost-legacy", {1, "us-west-1"}},
      {"exoscale", {3, "ch-dk-2"}},
      {"azure", {36, ""}},
      {"elastx", {1, "se-sto"}},
      {"rackspace", {6, "IAD"}},
      {"wasabi", {4, "us-east-1"}},
      {"backblaze", {1, "us-west-b2"}},
      {"gridscale", {1, "de-fra"}},
      {"ionos", {1, "de"}},
      {"pilw", {1, "ee"}},
      {"entercloudsuite", {1, "eu"}},
      {"huawei", {5, "cn-north-1"}},
  };
  // The loop below walks want only, so the equal sizes are what reveals a provider that is in the
  // table but not in want.
  ASSERT_EQ(networks.size(), want.size());
  for (const auto& [provider, expected] : want) {
    const Network& n = networks.at(provider);
    EXPECT_EQ(n.size(), expected.first) << provider;
    std::string def;
    for (const auto& [code, region] : n) {
      if (region.Default) {
        // def is still empty at the first default region, so a second one fails here.
        EXPECT_EQ(def, "") << provider << ": two default regions";
        def = code;
      }
      EXPECT_FALSE(region.Sites.empty()) << provider << " " << code;
      // Checks both directions: an "amazon" region must have a display name and a region of
      // another provider must not.
      EXPECT_EQ(region.Name.empty(), provider != "amazon") << provider << " " << code;
    }
    EXPECT_EQ(def, expected.second) << provider;
  }
  for (const char* none : {"fs", "dezod", "unknown"}) EXPECT_FALSE(networks.contains(none));
  EXPECT_TRUE(networks.at("rackspace").contains("IAD"));
  EXPECT_FALSE(networks.at("rackspace").contains("iad"));
  EXPECT_EQ(networks.at("google").at("eu").Sites.size(), 4u);
  EXPECT_EQ(networks.at("google").at("us").Sites[1], (LatLon{33.8361, -81.1637}));
  const Region& eu = networks.at("entercloudsuite").at("eu");
  EXPECT_EQ(eu.UpstreamOverride, "it-mil1");
  EXPECT_EQ(eu.Sites.size(), 3u);
  EXPECT_EQ(networks.at("amazon").at("sa-east-1").Name, "South America (São Paulo)");
}

TEST(ProviderTest, Services) {
  const auto& services = Services();
  EXPECT_EQ(services.size(), 18u);
  EXPECT_FALSE(services.contains("dreamhost-legacy"));
  EXPECT_FALSE(services.contains("unknown"));
  for (const auto& [provider, service] : services) {
    // Every usual endpoint is valid and names its own provider.
    EXPECT_FALSE(ValidateEndpoint(service.Endpoint)) << provider;
    // The usual endpoint of "dezod" maps to "unknown", as checked below, so the round trip cannot
    // hold for it.
    if (provider != "dezod") {
      EXPECT_EQ(FromEndpoint(service.Endpoint), provider) << service.Endpoint;
    }
    if (provider != "fs" && provider != "dezod") {
      EXPECT_TRUE(service.Endpoint.starts_with("https://")) << provider;
    }
  }
  EXPECT_EQ(services.at("dezod").Name, "Custom");
  EXPECT_EQ(FromEndpoint(services.at("dezod").Endpoint), "unknown");
  // Vector equality fixes the order of the protocols as well as the set.
  EXPECT_EQ(services.at("rackspace").Protocol, (std::vector<Protocol>{"swiftV2", "swiftV1"}));
}

}  // namespace
}  // namespace vorerero::conf::provider
