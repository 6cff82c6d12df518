/*
 * Pins down the JSON that other programs read: the exact key names of the records, the text of
 * times and ids, and the stored form of provider settings. The record cases use default-built
 * values, whose links are null and lists empty, so just the top level of keys is compared. The
 * metadata test also goes the other way, from text back to the struct.
 */
#include "pkg/conf/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorerero::conf {
namespace {

using nlohmann::json;

// Sorted, as is the expected list, so a case can name its keys in the order of the record.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(JSONTest, RecordsUseTheirKeys) {
  struct Case {
    const char* record;
    json j;
    std::vector<std::string> want;
  } cases[] = {
      {"Backend",
       json(Backend{}),
       {"id", "name", "State", "Restricted", "endpoint", "protocol", "projectID", "projectName", "userDomain",
        "tenantDomain", "trustID", "secretsStorageID", "createdAt", "upstreamRegions"}},
      {"UpstreamRegion", json(UpstreamRegion{}), {"id", "name", "backendID", "backend", "virtualRegions", "createdAt"}},
      {"RegionLink",
       json(RegionLink{}),
       {"ID", "UpstreamRegionID", "UpstreamRegion", "VirtualRegionID", "VirtualRegion", "CreatedAt"}},
      {"VirtualRegion",
       json(VirtualRegion{}),
       {"id", "name", "state", "restricted", "dataShards", "parityShards", "performanceProfile", "discardDataShards",
        "upstreamRegions", "upstreamBuckets", "default", "createdAt"}},
      {"UpstreamBucket",
       json(UpstreamBucket{}),
       {"id", "name", "State", "virtualRegionID", "virtualRegion", "upstreamRegionID", "upstreamRegion",
        "virtualBucketID", "virtualBucket", "createdAt"}},
      {"VirtualBucket",
       json(VirtualBucket{}),
       {"ID", "Name", "State", "EncryptionEnabled", "Versioning", "Caching", "CreatedAt", "UpstreamBuckets",
        "UsedEncryptionKeys", "virtualRegionID", "virtualRegion"}},
      {"VirtualBucketUsedKey",
       json(VirtualBucketUsedKey{}),
       {"ActivatedAt", "DeactivatedAt", "EncryptionKeyID", "VirtualBucketID", "EncryptionKey", "VirtualBucket"}},
      {"KMSProvider",
       json(KMSProvider{}),
       {"ID", "Name", "ProviderType", "ProviderMetadata", "default", "ActiveKeyID", "ActiveKey"}},
      {"EncryptionKey", json(EncryptionKey{}), {"ID", "MasterKeyID", "CreatedAt", "RevokedAt", "KMSID", "KMS"}},
      {"VaultKMS", json(VaultKMS{}), {"endpoint", "enginePath", "type", "retryDelay"}},
  };
  // Compares whole key lists, so an added key fails as well as a missing or renamed one.
  for (const Case& c : cases) EXPECT_EQ(keys(c.j), sorted(c.want)) << c.record;
}

TEST(JSONTest, TimesIdsAndAbsentValues) {
  EncryptionKey k;
  k.ID = *UUID::Parse("0002e361-02e1-40b8-a5da-bab12b9eb559");
  // 1700000000 s is 22:13:20 UTC on 14 November 2023, and the remaining 123456000 ns print as
  // .123456 once the trailing zeros are cut.
  k.CreatedAt = Time(std::chrono::nanoseconds(1700000000123456000LL));
  json j = k;
  EXPECT_EQ(j["ID"], "0002e361-02e1-40b8-a5da-bab12b9eb559");
  EXPECT_EQ(j["CreatedAt"], "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(j["RevokedAt"], "0001-01-01T00:00:00Z");  // never revoked
  EXPECT_TRUE(j["KMSID"].is_null());
  EXPECT_TRUE(j["KMS"].is_null());
  EXPECT_EQ(FormatTime(Time(std::chrono::seconds(1700000000))), "2023-11-14T22:13:20Z");
  // A single nanosecond checks that the eight leading zeros of the fraction survive.
  EXPECT_EQ(FormatTime(Time(std::chrono::nanoseconds(1700000000000000001LL))), "2023-11-14T22:13:20.000000001Z");
}

TEST(JSONTest, ProviderMetadataDocument) {
  EXPECT_EQ(KMSProviderMetadataToJSON({}), "{}");
  KMSProviderMetadata m{VaultKMS{"http://127.0.0.1:8200", "transit", "approle", "2s"}};
  std::string doc = KMSProviderMetadataToJSON(m);
  // Comparing parsed documents leaves the order of keys and the spacing out of the test.
  EXPECT_EQ(json::parse(doc),
            json::parse(R"({"vault":{"endpoint":"http://127.0.0.1:8200","enginePath":"transit","type":"approle",)"
                        R"("retryDelay":"2s"}})"));
  EXPECT_EQ(KMSProviderMetadataFromJSON(doc).value(), m);
  EXPECT_EQ(KMSProviderMetadataFromJSON("{}").value(), KMSProviderMetadata{});
  // The empty text and "{" do not parse, "[]" is not an object, and the 3 fails the inner check on
  // "vault". All must come back as errors without a throw.
  for (const char* bad : {"", "[]", "{\"vault\": 3}", "{"}) EXPECT_FALSE(KMSProviderMetadataFromJSON(bad)) << bad;
}

}  // namespace
}  // namespace vorerero::conf
