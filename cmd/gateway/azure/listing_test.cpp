// The listing's use of the marker cache, over a scripted Blob service.
#include <gtest/gtest.h>

#include <deque>

#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/azure/azure_objects.h"

namespace vorerero::cmd::azure {
namespace {

namespace http = s3client::http;

// Replies to List Blobs from a script, and records the markers asked for.
class scriptedService final : public http::RoundTripper {
 public:
  struct reply {
    int status;
    std::string body;
  };
  // Consumed from the front, one per request; what is left over tells a test how many requests
  // were not made.
  std::deque<reply> replies;
  // One entry for each request of whatever kind, "" where it had no marker, so the size doubles as
  // a request count.
  std::vector<std::string> markers;
  Result<http::Response> RoundTrip(http::Request& req) override {
    auto q = http::ParseQuery(req.Url.RawQuery);
    markers.push_back(q.contains("marker") ? q["marker"].front() : "");
    http::Response resp;
    // An exhausted script fails like a transport and not like a service reply, so an unexpected
    // extra request surfaces as an error. Its marker has been recorded by then.
    if (replies.empty()) return Unexpected(errors::New("script ended"));
    resp.StatusCode = replies.front().status;
    resp.Body = std::make_unique<http::BytesBody>(replies.front().body);
    replies.pop_front();
    return resp;
  }
};

// Builds a List Blobs reply; an empty next marks the last page. The names are pasted in unescaped,
// so they have to be plain text.
std::string page(std::initializer_list<const char*> names, const char* next) {
  std::string xml = "<EnumerationResults><Blobs>";
  for (const char* n : names) xml += std::string("<Blob><Name>") + n + "</Name><Properties/></Blob>";
  return xml + "</Blobs><NextMarker>" + next + "</NextMarker></EnumerationResults>";
}

// The refusal names the query parameter at fault, which sets a bad marker apart from other invalid
// values.
const char* kBadMarker =
    "<Error><Code>InvalidQueryParameterValue</Code><Message>bad</Message>"
    "<QueryParameterName>marker</QueryParameterName></Error>";

// Builds the gateway through its public constructor, so the tests run the real request path down
// to svc. The cast back to azureObjects is needed to reach markerCache().
std::shared_ptr<azureObjects> gatewayOver(std::shared_ptr<scriptedService> svc) {
  auto layer = NewObjectLayer(
      "b", "http://127.0.0.1:9", "",
      auth::Credentials{.AccessKey = "acct", .SecretKey = "a2V5", .Expiration = {}, .SessionToken = {}, .Status = {}},
      false, std::move(svc));
  // EXPECT and not ASSERT, because gtest's fatal assertions only compile in functions returning
  // void.
  EXPECT_TRUE(layer);
  return std::dynamic_pointer_cast<azureObjects>(*layer);
}

TEST(ListingMarkerTest, ARefusedCachedMarkerIsDroppedAndTheListingRestartsOnce) {
  auto svc = std::make_shared<scriptedService>();
  auto gw = gatewayOver(svc);
  const ListingScope scope{.Bucket = "b", .Prefix = "", .Delimiter = ""};
  // Plants a marker for listings that continue after "c", so the first request is sure to use one
  // the script then refuses.
  gw->markerCache().insert(scope, "c", "stale");
  svc->replies = {{400, kBadMarker}, {200, page({"a", "c", "d", "e"}, "")}};
  auto got = gw->ListObjects(Context::Background(), "b", "", "c", "", 10);
  ASSERT_TRUE(got) << got.error().Message();
  // Exactly two requests: the cached marker, then a fresh start without one.
  EXPECT_EQ(svc->markers, (std::vector<std::string>{"stale", ""}));
  // The restarted page holds a, c, d and e; names up to and including "c" are skipped, which
  // leaves d and e.
  ASSERT_EQ(got->Objects.size(), 2u);
  EXPECT_EQ(got->Objects[0].Name, "d");
  // The refused marker is gone, and the final page had no marker to put in its place.
  EXPECT_EQ(gw->markerCache().getNearestMarker(scope, "c"), "");

  // Without a cached marker the refusal is the caller's.
  svc->replies = {{400, kBadMarker}};
  // This listing starts at the top with nothing cached to drop, so the 400 has to come through as
  // a failure.
  EXPECT_FALSE(gw->ListObjects(Context::Background(), "b", "", "", "", 10));
}

TEST(ListingMarkerTest, PagesRecordTheirMarkersAndTruncate) {
  auto svc = std::make_shared<scriptedService>();
  auto gw = gatewayOver(svc);
  // An empty page with a marker records nothing and goes on.
  svc->replies = {{200, page({}, "m0")}, {200, page({"a", "b"}, "m1")}};
  auto first = gw->ListObjects(Context::Background(), "b", "", "", "", 2);
  ASSERT_TRUE(first);
  // Two keys fill the limit of 2 while the service still offers "m1", so the listing is cut short.
  EXPECT_TRUE(first->IsTruncated);
  // The caller is given the last object name, not the service's own marker; the cache ties the two
  // together.
  EXPECT_EQ(first->NextMarker, "b");
  const ListingScope scope{.Bucket = "b", .Prefix = "", .Delimiter = ""};
  // Only "m1" is recorded, under "b". The page that answered "m0" had no last name to record it
  // under.
  EXPECT_EQ(gw->markerCache().size(), 1u);
  EXPECT_EQ(gw->markerCache().getNearestMarker(scope, "b"), "m1");
  svc->replies = {{200, page({"c"}, "")}};
  auto second = gw->ListObjects(Context::Background(), "b", "", "b", "", 2);
  ASSERT_TRUE(second);
  // Continuing after "b" finds "m1" in the cache, so the service resumes there instead of listing
  // from the start.
  EXPECT_EQ(svc->markers.back(), "m1");
  EXPECT_FALSE(second->IsTruncated);
  ASSERT_EQ(second->Objects.size(), 1u);
  // maxKeys 0: nothing asked, nothing truncated.
  auto none = gw->ListObjects(Context::Background(), "b", "", "", "", 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->IsTruncated);
}

TEST(DeleteBucketTest, ShortPagesAreReadOnUntilAnEntryDecides) {
  // A bucket holding nothing but this prefix counts as empty, since the entries under it are the
  // gateway's own records.
  const std::string hiddenOnly =
      "<EnumerationResults><Blobs><BlobPrefix><Name>vorerero.sys.tmp/</Name></BlobPrefix></Blobs>"
      "<NextMarker></NextMarker></EnumerationResults>";
  struct Case {
    const char* name;
    std::deque<scriptedService::reply> replies;
    bool wantNotEmpty;
  };
  // The 202 closing each script answers the container's deletion and is used only if the listing
  // lets it go ahead.
  const Case cases[] = {
      {"empty page then an object", {{200, page({}, "m0")}, {200, page({"a"}, "")}, {202, ""}}, true},
      {"empty page then the records only", {{200, page({}, "m0")}, {200, hiddenOnly}, {202, ""}}, false},
  };
  for (const Case& c : cases) {
    auto svc = std::make_shared<scriptedService>();
    auto gw = gatewayOver(svc);
    svc->replies = c.replies;
    Error err = gw->DeleteBucket(Context::Background(), "b");
    EXPECT_EQ(errors::As<BucketNotEmpty>(err) != nullptr, c.wantNotEmpty) << c.name << ": " << err.Message();
    if (!c.wantNotEmpty) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    }
    // A refused deletion leaves the 202 unused, so one reply remains; an allowed one uses up all
    // three.
    EXPECT_EQ(svc->replies.size(), c.wantNotEmpty ? 1u : 0u) << c.name;
  }
}

TEST(ContainerListingTest, EveryPageIsRead) {
  const auto containers = [](std::initializer_list<const char*> names, const char* next) {
    std::string xml = "<EnumerationResults><Containers>";
    for (const char* n : names) {
      xml += std::string("<Container><Name>") + n +
             "</Name><Properties><Last-Modified>Mon, 07 Dec 2026 10:00:00 GMT</Last-Modified></Properties></Container>";
    }
    return xml + "</Containers><NextMarker>" + next + "</NextMarker></EnumerationResults>";
  };
  auto svc = std::make_shared<scriptedService>();
  auto gw = gatewayOver(svc);
  // The middle page is empty but carries "m2", so stopping at the first empty page would lose "c".
  svc->replies = {{200, containers({"a", "b"}, "m1")}, {200, containers({}, "m2")}, {200, containers({"c"}, "")}};
  auto all = gw->ListBuckets(Context::Background());
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> names;
  for (const auto& b : *all) names.push_back(b.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  // Each request has to send the marker of the page before it, and the first none.
  EXPECT_EQ(svc->markers, (std::vector<std::string>{"", "m1", "m2"}));

  // A bucket on a later page is found.
  svc->replies = {{200, containers({"c0", "c1"}, "m1")}, {200, containers({"c"}, "")}};
  auto one = gw->GetBucketInfo(Context::Background(), "c");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->Name, "c");

  // A marker answered again ends the listing with an error, not a loop.
  svc->replies = {{200, containers({"a"}, "m1")}, {200, containers({"b"}, "m1")}};
  EXPECT_FALSE(gw->ListBuckets(Context::Background()));
}

TEST(MultipartMetadataTest, NamesTheServiceRefusesAreRefusedAtTheStart) {
  struct Case {
    const char* name;
    Metadata meta;
    bool ok;
  };
  // A single dash and a leading underscore are accepted; two dashes in a row, a leading digit and
  // a dot are refused.
  const Case cases[] = {
      {"plain", {{"X-Amz-Meta-Owner-Name", "x"}, {"Content-Type", "text/plain"}}, true},
      {"underscore first", {{"X-Amz-Meta-_tag", "x"}}, true},
      {"double dash", {{"X-Amz-Meta-a--b", "x"}}, false},
      {"digit first", {{"X-Amz-Meta-1st", "x"}}, false},
      {"dot", {{"X-Amz-Meta-a.b", "x"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = std::make_shared<scriptedService>();
    auto gw = gatewayOver(svc);
    // The reply is scripted for the refused names as well, so a request sent by mistake would
    // succeed and show up in the count of markers.
    svc->replies = {{201, ""}};
    ObjectOptions opts;
    opts.UserDefined = c.meta;
    auto id = gw->NewMultipartUpload(Context::Background(), "b", "o", opts);
    if (c.ok) {
      EXPECT_TRUE(id) << id.error().Message();
      // One request proves that the upload's record was stored at the start.
      EXPECT_EQ(svc->markers.size(), 1u);
    } else {
      ASSERT_FALSE(id);
      EXPECT_NE(errors::As<UnsupportedMetadata>(id.error()), nullptr) << id.error().Message();
      EXPECT_TRUE(svc->markers.empty());  // nothing was stored
    }
  }
}

TEST(UploadIDTest, AMalformedIDNamesNoBlob) {
  auto svc = std::make_shared<scriptedService>();
  auto gw = gatewayOver(svc);
  // The IDs cover path segments leading upwards, 16 characters of which the last is no hex digit,
  // an embedded slash, and an empty string.
  for (const char* id : {"../../../../x/", "0123456789abcdeg", "a/b", ""}) {
    Error err = gw->AbortMultipartUpload(Context::Background(), "b", "o", id, {});
    EXPECT_NE(errors::As<InvalidUploadID>(err), nullptr) << id << ": " << err.Message();
    auto parts = gw->ListObjectParts(Context::Background(), "b", "o", id, 0, 10, {});
    ASSERT_FALSE(parts) << id;
    EXPECT_NE(errors::As<InvalidUploadID>(parts.error()), nullptr) << id;
  }
  // With no replies scripted, a request would have failed with another error; the empty list
  // confirms that the IDs were refused before anything was sent.
  EXPECT_TRUE(svc->markers.empty());
}

}  // namespace
}  // namespace vorerero::cmd::azure
