/*
 * Checks small process-wide pieces of the runtime: copying a request id between contexts, the
 * identification and failure texts, the provider region table and the two life-cycle channels. The
 * table tests pin counts, names and coordinates, so an accidental edit of the data fails here. The
 * channel test works on the same static channels the process uses and therefore has to leave them
 * empty.
 */
#include <gtest/gtest.h>

#include <set>

#include "cmd/runtime/lifecycle_channels.h"
#include "cmd/runtime/region_table.h"
#include "cmd/runtime/req_id.h"
#include "cmd/runtime/tables.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::cmd {
namespace {

TEST(WithReqIDFrom, CarriesTheIDOnly) {
  Context dst = Context::Background();
  EXPECT_EQ(WithReqIDFrom(dst, Context::Background()).Value(reqtrace::RequestIDKey), nullptr);
  auto [src, cancel] =
      Context::WithCancel(Context::WithValue(Context::Background(), reqtrace::RequestIDKey, std::string("ID1")));
  Context got = WithReqIDFrom(dst, src);
  // Cancelled after the copy and before the checks, which shows both that the id survives and that
  // the cancellation does not reach the new context.
  cancel();
  ASSERT_NE(got.Value(reqtrace::RequestIDKey), nullptr);
  EXPECT_EQ(*got.Value(reqtrace::RequestIDKey), "ID1");
  EXPECT_FALSE(got.Done());
}

TEST(Tables, ServerStringAndFailureBuilders) {
  EXPECT_EQ(serverUserAgent, "Vorerero/3.2.6 (windows; amd64)");
  // The version is written out in both constants, so changing only one of them fails here.
  EXPECT_EQ(std::string("Vorerero/") + std::string(kReleaseVersion) + " (windows; amd64)", serverUserAgent);
  // An empty Error means no cause, which leaves the detail empty.
  uiErr bare = uiErrInvalidCertificate({});
  EXPECT_EQ(bare.msg, "Invalid TLS certificate");
  EXPECT_EQ(bare.action, "Please check your certificate");
  EXPECT_EQ(bare.detail, "");
  EXPECT_EQ(uiErrBackendNotWritable(errors::New("EACCES")).detail, "EACCES");
}

TEST(ProviderRegionTable, KeysRegionsAndTellingPoints) {
  const auto& table = providerRegionTable();
  size_t regions = 0;
  for (const auto& [provider, byName] : table) regions += byName.size();
  // Adding or removing a provider or region means changing these two totals.
  EXPECT_EQ(table.size(), 17u);
  EXPECT_EQ(regions, 137u);

  std::set<std::string> rackspace;
  for (const auto& [name, points] : table.at("rackspace")) rackspace.insert(name);
  EXPECT_EQ(rackspace, (std::set<std::string>{"DFW", "ORD", "IAD", "LON", "SYD", "HKG"}));
  EXPECT_FALSE(table.contains("unknown"));

  struct Case {
    std::string provider, region;
    std::vector<LatLon> want;
  };
  const auto& google = table.at("google");
  // The first point of a Google region, so that a multi-region location can be expected in terms
  // of its members.
  auto one = [&](const char* r) { return google.at(r).at(0); };
  // "eur4" is listed twice on purpose: the literal numbers pin the coordinates, the other entry
  // pins which member regions it is made of. Vectors compare in order, so the order of the points
  // counts too.
  std::vector<Case> cases = {
      {"amazon", "us-east-1", {{38.13, -78.45}}},
      {"rackspace", "LON", {{51.5074, -0.1278}}},
      {"elastx", "se-sto", {{59.3346, 18.0602}}},
      {"alibaba", "oss-eu-west-1", {{51.0, 0.0}}},
      {"google", "eur4", {{60.168, 24.935}, {52.1326, 5.2913}, {50.8485, 4.3486}}},
      {"google", "eur4", {one("europe-north1"), one("europe-west4"), one("europe-west1")}},
      {"google", "nam4", {{41.878, -93.0977}, {33.8361, -81.1637}, {36.131389, -95.937222}}},
      {"google", "us", {one("us-central1"), one("us-east1"), one("us-east4"), one("us-west1"), one("us-west2")}},
      {"google", "asia", {one("asia-east1"), one("asia-northeast1"), one("asia-south1"), one("asia-southeast1")}},
      {"google", "eu", {one("europe-west1"), one("europe-west3"), one("europe-west4"), one("europe-north1")}},
      {"entercloudsuite", "eu", {{45.466667, 8.183333}, {50.1009, 8.6221}, {52.3102, 4.9151}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.region);
    // A missing provider or region makes at() throw, which also fails the test.
    EXPECT_EQ(table.at(c.provider).at(c.region), c.want);
  }
  // Six regions have several points, every other exactly one.
  int several = 0;
  // The six are "eur4", "nam4", "us", "asia" and "eu" of google and "eu" of entercloudsuite, each
  // with its points spelled out in the cases above.
  for (const auto& [provider, byName] : table) {
    for (const auto& [name, points] : byName) {
      ASSERT_FALSE(points.empty()) << provider << " " << name;
      several += points.size() > 1;
    }
  }
  EXPECT_EQ(several, 6);
}

TEST(LifecycleChannels, ServerFailureIsUnbufferedSignalsHoldOne) {
  // Without buffer or waiting receiver there is nowhere to put the error, so the attempt fails at
  // once.
  EXPECT_FALSE(serverFailureChannel().TrySend(errors::New("stopped")));
  EXPECT_TRUE(osSignalChannel().TrySend(15));
  EXPECT_FALSE(osSignalChannel().TrySend(2));
  // Takes the signal out again, as the channel outlives this test.
  EXPECT_EQ(osSignalChannel().TryRecv(), std::optional<int>(15));
  EXPECT_EQ(osSignalChannel().TryRecv(), std::nullopt);
}

}  // namespace
}  // namespace vorerero::cmd
