/*
 * Builds backend records with NewBackend and checks them in memory, with no store or database. The
 * endpoint decides which regions a record has: one in a catalogued network brings in that
 * network's regions, while another keeps just the regions it was given. Validate stops at the
 * first broken rule, so the table of cases spoils a sound record in one way at a time. Its
 * argument chooses whether the virtual regions' own settings are looked at too.
 */
#include "pkg/conf/backend.h"

#include <gtest/gtest.h>

#include "pkg/conf/errors.h"
#include "pkg/conf/provider/provider.h"
#include "pkg/conf/records.h"

namespace vorerero::conf {
namespace {

// Not in the catalogue, so records built on it have the regions a test names and no more.
constexpr const char* kUser = "http://127.0.0.1:9000";

TEST(BackendTest, NewBackendAddsEveryRegionOfACataloguedNetwork) {
  // The map renames one region; it does not limit the backend to that region.
  Backend b = NewBackend("aws", "https://s3.amazonaws.com", "awsV4", {{"eu-west-1", "Ireland"}});
  EXPECT_EQ(b.SecretsStorageID, "default");
  // Still unsaved: the store gives the id and the first state when it adds the record.
  EXPECT_TRUE(b.ID.IsNil());
  EXPECT_EQ(b.State, "");
  const auto& network = provider::Networks().at("amazon");
  ASSERT_EQ(b.UpstreamRegions.size(), network.size());
  for (const auto& ur : b.UpstreamRegions) {
    ASSERT_EQ(ur->VirtualRegions.size(), 1u) << ur->Name;
    const VirtualRegion& vr = *ur->VirtualRegions[0];
    // The map's name wins where there is one: eu-west-1 becomes Ireland, while us-east-1 stays
    // us-east-1.
    EXPECT_EQ(vr.Name, ur->Name == "eu-west-1" ? "Ireland" : ur->Name);
    EXPECT_TRUE(vr.IsSimple());
    ASSERT_EQ(vr.UpstreamRegions.size(), 1u);
    EXPECT_EQ(vr.UpstreamRegions[0]->Name, ur->Name);
  }
  EXPECT_FALSE(b.Validate(true)) << b.Validate(true).Message();
  EXPECT_EQ(b.RegionsMap().at("eu-west-1"), "Ireland");
  EXPECT_FALSE(b.TopologyUserDefined());
  // The catalogue's default region gives the default virtual region.
  EXPECT_EQ(b.DefaultUpstreamRegion()->Name, "us-east-1");
  EXPECT_EQ(b.DefaultVirtualRegion().value()->Name, "us-east-1");
}

TEST(BackendTest, UncataloguedBackendsKeepTheirOwnRegions) {
  Backend b = NewBackend("mine", kUser, "awsV4", {{"zone-b", "B"}, {"zone-a", "A"}});
  EXPECT_EQ(b.ProviderName(), "unknown");
  EXPECT_TRUE(b.TopologyUserDefined());
  EXPECT_EQ(b.UpstreamRegions.size(), 2u);
  // No catalogue: the first upstream region is the default.
  EXPECT_EQ(b.DefaultUpstreamRegion()->Name, b.UpstreamRegions[0]->Name);
  // One match is enough: the backend speaks awsV4, so swiftV1 beside it does no harm.
  EXPECT_TRUE(b.HasProtocol({"swiftV1", "awsV4"}));
  EXPECT_FALSE(b.HasProtocol({"swiftV1", "swiftV2"}));
  // With no region left to fall back on, asking for the default gives an error.
  b.UpstreamRegions.clear();
  EXPECT_EQ(b.DefaultUpstreamRegion().error(), ErrBackendNoUpstreamRegions);
}

TEST(BackendTest, ValidateReportsTheFirstBrokenRule) {
  struct Case {
    const char* label;
    std::function<void(Backend&)> change;
    const Error* want;
    const char* message;  // checked when set
  };
  std::vector<Case> cases = {
      {"valid", [](Backend&) {}, nullptr, nullptr},
      {"blank name", [](Backend& b) { b.Name = " \n"; }, &ErrBackendNameInvalid, nullptr},
      {"state", [](Backend& b) { b.State = "Active"; }, &ErrBackendStateInvalid, nullptr},
      {"endpoint", [](Backend& b) { b.Endpoint = "ftp://host/x"; }, &provider::ErrInvalidEndpoint, nullptr},
      {"no regions", [](Backend& b) { b.UpstreamRegions.clear(); }, &ErrBackendNoUpstreamRegions, nullptr},
      {"blank upstream name", [](Backend& b) { b.UpstreamRegions[0]->Name = ""; }, &ErrUpstreamRegionNameInvalid,
       "one or more upstream regions is not valid: upstream region name is not valid"},
      {"region state differs", [](Backend& b) { b.UpstreamRegions[0]->VirtualRegions[0]->State = "embryonic"; },
       &ErrVirtualRegionStateMismatch, nullptr},
      {"duplicate upstream name", [](Backend& b) { b.UpstreamRegions[1]->Name = b.UpstreamRegions[0]->Name; },
       &ErrBackendDuplicateUpstreamRegionName,
       "upstream region a invalid: backend has two or more upstream regions with the same name"},
      {"duplicate simple region name",
       [](Backend& b) {
         b.UpstreamRegions[1]->VirtualRegions[0]->Name = b.UpstreamRegions[0]->VirtualRegions[0]->Name;
       },
       &ErrBackendDuplicateSimpleVirtualRegionName, nullptr},
      {"region not in the network", [](Backend& b) { b.Endpoint = "https://s3.amazonaws.com"; },
       &ErrUpstreamRegionNotSupported, "region a invalid: upstream region not supported by storage provider"},
      {"file system with two regions", [](Backend& b) { b.Endpoint = "file:///data"; },
       &ErrBackendTooManyVirtualRegions,
       "file system backend invalid: backend cannot have more than one virtual region"},
      {"file system region names differ",
       [](Backend& b) {
         // The pop_back below leaves one region, a with A, so the count rule passes and the check
         // goes on to the names. A file system backend needs the two to be equal, and a is not A.
         b.Endpoint = "file:///data";
         b.UpstreamRegions.pop_back();
       },
       &ErrVirtualRegionNameMismatch, nullptr},
  };
  for (const Case& c : cases) {
    // Two regions, so that a case can copy a name from one to the other or exceed the file
    // system's limit of one.
    Backend b = NewBackend("mine", kUser, "awsV4", {{"a", "A"}, {"b", "B"}});
    c.change(b);
    Error err = b.Validate(true);
    if (!c.want) {
      EXPECT_FALSE(err) << c.label << ": " << err.Message();
      continue;
    }
    EXPECT_TRUE(errors::Is(err, *c.want)) << c.label << ": " << err.Message();
    if (c.message) {
      EXPECT_EQ(err.Message(), c.message) << c.label;
    }
  }
  // The counterpart to the file system cases above: one region, with local as both its names, is
  // accepted.
  Backend fs = NewBackend("disk", "file:///data", "fs", {{"local", "local"}});
  EXPECT_FALSE(fs.Validate(true)) << fs.Validate(true).Message();
}

TEST(BackendTest, FullValidationLooksAtTheVirtualRegions) {
  Backend b = NewBackend("mine", kUser, "awsV4", {{"a", "A"}});
  // Zero data shards is an error within the virtual region itself, which the short check lets
  // through and the full one reports.
  b.UpstreamRegions[0]->VirtualRegions[0]->DataShards = 0;
  EXPECT_FALSE(b.Validate(false));
  EXPECT_TRUE(errors::Is(b.Validate(true), ErrVirtualRegionDispersalInvalid));
}

}  // namespace
}  // namespace vorerero::conf
