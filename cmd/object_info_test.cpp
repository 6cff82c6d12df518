/*
 * Pins down how object records are read, written as JSON and ordered, and how a rollback list
 * behaves. The JSON tests build a record, turn it into a document and read it back, so the writer
 * and the reader are checked against each other as well as against fixed text. The remaining tests
 * cover metadata lookups, XML escaping, the comparators used for sorting, and undo steps run
 * through Rollbacker. Each test builds its own values, so the tests can run in any order.
 */
#include "cmd/object_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/object_options.h"

namespace vorerero::cmd {
namespace {

TEST(ObjectInfo, GetActualSize) {
  struct Case {
    const char* value;  // nullptr: key missing
    int64_t want;
  };
  const std::vector<Case> cases = {
      {nullptr, -1}, {"", -1},   {"12a", -1}, {" 12", -1}, {"12", 12},
      {"0", 0},      {"-5", -5}, {"+7", 7},   {"+-7", -1}, {"99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    ObjectInfo oi;
    // A Size of 100 appears nowhere among the wanted values, so a row fails if GetActualSize falls
    // back to Size when the metadata is missing or malformed. The whole string must be a number:
    // "12a" and " 12" give -1, and so does the twenty-digit value, which exceeds int64_t. A single
    // sign is accepted, so "-5" gives -5.
    oi.Size = 100;
    if (c.value) oi.UserDefined["X-Vorerero-Internal-actual-size"] = c.value;
    EXPECT_EQ(oi.GetActualSize(), c.want) << (c.value ? c.value : "(missing)");
  }
}

TEST(ObjectInfo, IsCompressedOnKeyPresence) {
  ObjectInfo oi;
  EXPECT_FALSE(oi.IsCompressed());
  // The empty value matters here: the key alone marks the object as compressed, whatever it maps
  // to.
  oi.UserDefined["X-Vorerero-Internal-compression"] = "";
  EXPECT_TRUE(oi.IsCompressed());
  oi.SetMetadataOnly(true);
  EXPECT_TRUE(oi.MetadataOnly());
}

TEST(ObjectInfo, JSONRoundTripLeavesOutCarriedStreams) {
  ObjectInfo oi;
  oi.Bucket = "b";
  oi.Name = "dir/o";
  // 1700000000 seconds is 22:13:20 UTC on 14 November 2023. The 250 microseconds come out as
  // ".00025" because trailing zeros are dropped, while Expiry below has whole seconds and prints
  // no fraction at all.
  oi.ModTime = Time(std::chrono::seconds(1700000000) + std::chrono::microseconds(250));
  oi.Size = 42;
  oi.ETag = "abc";
  oi.UserDefined = {{"X-Amz-Meta-A", "1"}};
  oi.Parts = {{1, "part.1", "e", 5, 5}};
  oi.VersionID = "v1";
  oi.IsLatest = true;
  oi.Expiry = Time(std::chrono::seconds(1800000000));
  oi.SetMetadataOnly(true);
  oi.SetBackendType(BackendFS);

  nlohmann::json j = oi;
  EXPECT_EQ(j["ModTime"], "2023-11-14T22:13:20.00025Z");
  EXPECT_EQ(j["Expiry"], "2027-01-15T08:00:00Z");
  // contains() is used because operator[] on a non-const json object would insert a null member
  // under the missing name.
  for (const char* absent : {"Parts", "Writer", "Reader", "PutObjReader", "metadataOnly", "backendType"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }

  // Going through dump() and parse() tests the text form, not just the in-memory json value.
  auto back = ObjectInfoFromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Name, "dir/o");
  EXPECT_EQ(back->ModTime, oi.ModTime);
  EXPECT_EQ(back->Size, 42);
  EXPECT_EQ(back->UserDefined, oi.UserDefined);
  EXPECT_EQ(back->Expiry, oi.Expiry);
  EXPECT_TRUE(back->IsLatest);
  // oi holds one part and has its metadata-only flag set; neither is in the document, so the copy
  // read back has the defaults.
  EXPECT_TRUE(back->Parts.empty());
  EXPECT_FALSE(back->MetadataOnly());

  oi.Expiry.reset();
  j = oi;
  EXPECT_TRUE(j["Expiry"].is_null());
  // A null Expiry must be read as "no expiry" and not be refused as a value of the wrong type.
  back = ObjectInfoFromJSON(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->Expiry.has_value());
}

TEST(ObjectInfo, JSONOfTheWrongShapeIsAnError) {
  // Every entry is well-formed JSON, so parse() succeeds and the refusal has to come from
  // ObjectInfoFromJSON. The February 30 entry has the right layout but names a day that does not
  // exist, so checking the layout alone is not enough.
  const std::vector<std::string> docs = {
      R"([])",
      R"({"Size": "ten"})",
      R"({"ModTime": "yesterday"})",
      R"({"ModTime": "2023-02-30T00:00:00Z"})",
      R"({"UserDefined": {"a": 1}})",
  };
  for (const auto& doc : docs) EXPECT_FALSE(ObjectInfoFromJSON(nlohmann::json::parse(doc)).has_value()) << doc;
  auto withOffset = ObjectInfoFromJSON(nlohmann::json::parse(R"({"ModTime": "2023-11-15T00:13:20+02:00"})"));
  ASSERT_TRUE(withOffset.has_value());
  // 00:13:20 at +02:00 is 22:13:20 UTC on the day before, the same instant as 1700000000 seconds.
  EXPECT_EQ(withOffset->ModTime, Time(std::chrono::seconds(1700000000)));
}

TEST(ObjectPartInfo, JSONKeys) {
  nlohmann::json j = ObjectPartInfo{3, "part.3", "e", 10, 20};
  // Comparing parsed values makes the order of the keys irrelevant; only names and values count.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"number":3,"name":"part.3","etag":"e","size":10,"actualSize":20})"));
  auto back = ObjectPartInfoFromJSON(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (ObjectPartInfo{3, "part.3", "e", 10, 20}));
}

TEST(ObjectIdentifier, Forms) {
  // An empty version leaves out the VersionId element altogether, and the "&" in the key has to be
  // escaped.
  EXPECT_EQ(ObjectIdentifierXML({"a&b", ""}), "<Object><Key>a&amp;b</Key></Object>");
  EXPECT_EQ(ObjectIdentifierXML({"k", "v"}), "<Object><Key>k</Key><VersionId>v</VersionId></Object>");
  nlohmann::json j = ObjectIdentifier{"k", "v"};
  EXPECT_EQ(j, nlohmann::json::parse(R"({"Key":"k","VersionId":"v"})"));
  auto back = ObjectIdentifierFromJSON(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ObjectName, "k");
}

TEST(SortOrders, AscendingAndByteOrder) {
  std::vector<CompletePart> parts = {{1}, {3}, {2}};
  EXPECT_FALSE(std::is_sorted(parts.begin(), parts.end(), CompletedParts{}));
  parts = {{1}, {2}, {2}};
  // Equal neighbours count as sorted, so this check accepts a repeated part number; it only finds
  // numbers that go down.
  EXPECT_TRUE(std::is_sorted(parts.begin(), parts.end(), CompletedParts{}));

  std::vector<ObjectPartInfo> stored = {{.Number = 2}, {.Number = 1}};
  std::sort(stored.begin(), stored.end(), byObjectPartNumber{});
  EXPECT_EQ(stored.front().Number, 1);

  std::vector<BucketInfo> buckets = {{"a"}, {"B"}, {"\xc3\xa9"}, {"A"}};
  std::sort(buckets.begin(), buckets.end(), byBucketName{});
  std::vector<std::string> names;
  for (const auto& b : buckets) names.push_back(b.Name);
  // Names compare as unsigned bytes: "A" is 0x41, "B" 0x42, "a" 0x61, and the accented letter
  // starts with 0xc3, so it comes last. A signed comparison would put it first.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "a", "\xc3\xa9"}));
}

TEST(Rollbacker, RunsInOrderAddedThenEmpties) {
  Rollbacker rb;
  EXPECT_FALSE(rb.Rollback());
  std::vector<int> ran;
  rb.Add([&] {
    ran.push_back(1);
    // This step fails on purpose: the second step must still run and Rollback must still report
    // success.
    return errors::New("ignored");
  });
  rb.Add([&] {
    ran.push_back(2);
    return Error();
  });
  EXPECT_FALSE(rb.Rollback()) << "results of the steps are ignored";
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // The list was emptied by the first run, so the steps do not run a second time and ran keeps its
  // two entries.
  EXPECT_FALSE(rb.Rollback());
  EXPECT_EQ(ran.size(), 2u);
  rb.Add([&] {
    ran.push_back(3);
    return Error();
  });
  EXPECT_FALSE(rb.Rollback());
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace vorerero::cmd
