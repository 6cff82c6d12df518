// The listings over the registry: pages that a client follows to the end,
// the missing-bucket rule, the argument refusals and the page cap.
#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/response/api_response.h"
#include "cmd/s3api/handler_test_fixture.h"

namespace vorerero::cmd {
namespace {

using testing::isErrorReply;
using testing::replyXML;

// walk holds the paging loop, and the two wrappers supply only the way a client of that version
// names its next page.
class ListingHandlersTest : public testing::HandlerTest {
 protected:
  // Follows a listing to its end: every key and common prefix in order.
  struct walked {
    std::vector<std::string> keys, prefixes;
    int pages = 0;
  };
  // next: the query of the page after root, "" after the last.
  template <class Next>
  walked walk(method m, const std::string& query, Next next) {
    walked out;
    std::string page = query;
    // The bound of 10 ends a listing that stays truncated; what was collected by then differs from
    // the lists the tests expect.
    while (!page.empty() && out.pages < 10) {
      auto w = call(m, signedRequest("GET", "/photos?" + page));
      // EXPECT and not ASSERT, which returns without a value and so does not compile in a function
      // that returns one.
      EXPECT_EQ(w.Code, 200) << w.Body;
      // pugixml nodes are handles into their document, so doc has to outlive root.
      auto doc = replyXML(w);
      auto root = doc.child("ListBucketResult");
      for (auto c : root.children("Contents")) out.keys.push_back(c.child("Key").text().as_string());
      for (auto p : root.children("CommonPrefixes")) out.prefixes.push_back(p.child("Prefix").text().as_string());
      ++out.pages;
      // Built from the first query each time, not from the previous page's, so a request carries
      // one resume position at most. An empty string ends the loop.
      page = root.child("IsTruncated").text().as_bool() ? query + "&" + next(root, out) : "";
    }
    return out;
  }
  walked walkV2(const std::string& query) {
    return walk(&vorereroHandlers::ListObjectsV2Handler, "list-type=2&" + query, [](pugi::xml_node root, auto&) {
      return "continuation-token=" + std::string(root.child("NextContinuationToken").text().as_string());
    });
  }
  // As clients do: the next marker, else the last key of the page.
  walked walkV1(const std::string& query) {
    return walk(&vorereroHandlers::ListObjectsV1Handler, query, [](pugi::xml_node root, const walked& sofar) {
      std::string marker = root.child("NextMarker").text().as_string();
      return "marker=" + (marker.empty() ? sofar.keys.back() : marker);
    });
  }
};

TEST_F(ListingHandlersTest, ClientsPageThroughObjectsAndVersions) {
  const conf::VirtualBucket photos = bucket("photos");
  for (const char* key : {"a/1", "a/2", "b/1", "c", "d"}) put(photos, key, key);

  // A common prefix counts as one entry: a/1 and a/2 fold into a/, b/1 into b/, and with c and d
  // that makes four entries, two pages of two.
  walked nested = walkV2("delimiter=/&max-keys=2");
  EXPECT_EQ(nested.prefixes, (std::vector<std::string>{"a/", "b/"}));
  EXPECT_EQ(nested.keys, (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(nested.pages, 2);
  // Five keys at two per page: 2, 2 and 1.
  walked flat = walkV2("max-keys=2");
  EXPECT_EQ(flat.keys, (std::vector<std::string>{"a/1", "a/2", "b/1", "c", "d"}));
  EXPECT_EQ(flat.pages, 3);
  // start-after is exclusive, so of the two keys under a/ only a/2 is left.
  EXPECT_EQ(walkV2("prefix=a/&start-after=a/1").keys, std::vector<std::string>{"a/2"});

  walked v1 = walkV1("max-keys=2");
  EXPECT_EQ(v1.keys, flat.keys);
  // Pages of three split differently from the version 2 walk: a/, b/ and c first, then d, so the
  // second page resumes after a key and not after a prefix.
  walked v1Nested = walkV1("delimiter=/&max-keys=3");
  EXPECT_EQ(v1Nested.prefixes, (std::vector<std::string>{"a/", "b/"}));
  EXPECT_EQ(v1Nested.keys, (std::vector<std::string>{"c", "d"}));

  // However many a client asks for, a page holds at most 1000.
  for (method m : {&vorereroHandlers::ListObjectsV1Handler, &vorereroHandlers::ListObjectsV2Handler}) {
    // The handler is called directly, so list-type does not choose it and one query serves both
    // versions.
    auto w = call(m, signedRequest("GET", "/photos?list-type=2&max-keys=5000"));
    EXPECT_EQ(replyXML(w).child("ListBucketResult").child("MaxKeys").text().as_int(), 1000) << w.Body;
  }

  // With versioning enabled the second put keeps the first version, and a delete without a version
  // id adds a marker, so k ends up with three entries.
  const conf::VirtualBucket archive = bucket("archive", "Enabled");
  const ObjectInfo v1Put = put(archive, "k", "one");
  const ObjectInfo v2Put = put(archive, "k", "two");
  auto marker = writes()->DeleteObject(ctx_, archive, "k", {});
  ASSERT_TRUE(marker) << marker.error().Message();
  const ObjectInfo lPut = put(archive, "l", "other");
  // One entry per page, followed by key and version-id markers.
  std::vector<std::string> seen;
  std::string keyMarker, versionMarker;
  for (int page = 0; page < 10; ++page) {
    auto w = call(&vorereroHandlers::ListObjectVersions,
                  signedRequest("GET", "/archive?versions&max-keys=1&key-marker=" + keyMarker +
                                           "&version-id-marker=" + versionMarker));
    ASSERT_EQ(w.Code, 200) << w.Body;
    auto doc = replyXML(w);
    auto root = doc.child("ListVersionsResult");
    // The children are walked in document order because versions and delete markers are mixed in
    // one sequence; reading them by name would lose that order.
    for (auto e : root.children()) {
      const std::string name = e.name();
      if (name == "Version" || name == "DeleteMarker") {
        seen.push_back(name + " " + e.child("Key").text().as_string() + " " + e.child("VersionId").text().as_string());
      }
    }
    if (!root.child("IsTruncated").text().as_bool()) break;
    // Three entries share the key k, so the key marker alone could not say which of them came
    // last.
    keyMarker = root.child("NextKeyMarker").text().as_string();
    versionMarker = root.child("NextVersionIdMarker").text().as_string();
  }
  // Within a key the newest comes first: the delete marker, then the put of two, then the put of
  // one.
  EXPECT_EQ(seen, (std::vector<std::string>{"DeleteMarker k " + marker->VersionID, "Version k " + v2Put.VersionID,
                                            "Version k " + v1Put.VersionID, "Version l " + lPut.VersionID}));
}

// Plain percent-decoding, as clients undo encoding-type=url ("+" stays).
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Two more characters must follow the percent sign: in %20 it stands at 0, and 0 + 2 is below
    // the size 3. A shorter tail is copied as it is. The extra step of 2 skips the digits.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keys with every control character and other bytes XML cannot carry: the
// pages of version 2 resume at an opaque token, those of version 1 at the
// encoded next marker, and together they name every key once.
TEST_F(ListingHandlersTest, PagesResumeAtKeysXMLCannotCarry) {
  const conf::VirtualBucket odd = bucket("odd");
  std::vector<std::string> keys;
  // Starts at 1 because a key cannot hold NUL. The 31 control characters and the 8 keys below make
  // 39 keys, 13 pages of 3.
  for (int c = 1; c < 0x20; ++c) keys.push_back(std::string("k") + static_cast<char>(c) + "x");
  for (std::string k : {"k x", "k+x", "k%x", "k/x", "k\x7f", "kk", "k&<x>", "caf\xC3\xA9"}) keys.push_back(k);
  // std::string compares bytes as unsigned values, and the listing is expected in that order; the
  // one key starting with c therefore comes first.
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) put(odd, k, "v");

  auto follow = [&](bool v2) {
    std::vector<std::string> seen;
    std::string resume;
    for (int page = 0; page < 40; ++page) {
      // encoding-type=url is what keeps the reply readable as XML, since the names are sent
      // escaped.
      std::string target = std::string("/odd?") + (v2 ? "list-type=2&" : "") + "max-keys=3&encoding-type=url" + resume;
      auto w = call(v2 ? &vorereroHandlers::ListObjectsV2Handler : &vorereroHandlers::ListObjectsV1Handler,
                    signedRequest("GET", target));
      EXPECT_EQ(w.Code, 200) << w.Body;
      auto doc = replyXML(w);
      auto root = doc.child("ListBucketResult");
      for (auto c : root.children("Contents")) seen.push_back(percentDecoded(c.child("Key").text().as_string()));
      if (!root.child("IsTruncated").text().as_bool()) break;
      if (v2) {
        resume = std::string("&continuation-token=") + root.child("NextContinuationToken").text().as_string();
      } else {
        // seen holds decoded keys, so the last one is encoded again before it goes into the query,
        // where a raw ampersand or control character would break the target.
        resume = "&marker=" + percentEncode(seen.back(), false);
      }
    }
    return seen;
  };
  // Comparing whole lists finds a key that is skipped, repeated or out of order at a page
  // boundary.
  EXPECT_EQ(follow(true), keys);
  EXPECT_EQ(follow(false), keys);
}

TEST_F(ListingHandlersTest, AMissingBucketIsHiddenFromAnonymousObjectListings) {
  // Anonymous callers now pass authorization, so the codes below come from the lookup of the
  // bucket and not from the access check.
  iam_.allowAnonymous = true;
  struct Case {
    const char* name;
    method m;
    std::string target;
    APIErrorCode anonymousCode;
  } cases[] = {
      {"version 1", &vorereroHandlers::ListObjectsV1Handler, "/nowhere", ErrAccessDenied},
      {"version 2", &vorereroHandlers::ListObjectsV2Handler, "/nowhere?list-type=2", ErrAccessDenied},
      {"versions", &vorereroHandlers::ListObjectVersions, "/nowhere?versions", ErrAccessDenied},
      {"uploads", &vorereroHandlers::ListMultipartUploads, "/nowhere?uploads", ErrNoSuchBucket},
      {"parts", &vorereroHandlers::ListObjectPartsHandler, "/nowhere/k?uploadId=u", ErrNoSuchBucket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(isErrorReply(call(c.m, anonymous("GET", c.target)), c.anonymousCode));
    EXPECT_TRUE(isErrorReply(call(c.m, signedRequest("GET", c.target)), ErrNoSuchBucket));
  }
  // With authorization refusing, the code is the same AccessDenied, so the reply does not tell
  // whether the bucket exists. The recorded action shows what the authorizer was asked.
  iam_.allowAnonymous = false;
  EXPECT_TRUE(isErrorReply(call(&vorereroHandlers::ListObjectsV2Handler, anonymous("GET", "/nowhere?list-type=2")),
                           ErrAccessDenied));
  ASSERT_TRUE(iam_.lastS3);
  EXPECT_EQ(iam_.lastS3->Action, "s3:ListBucket");
}

TEST_F(ListingHandlersTest, ArgumentsAreCheckedPerListing) {
  const conf::VirtualBucket photos = bucket("photos");
  put(photos, "a b/c", "x");
  auto upload = writes()->NewMultipartUpload(ctx_, photos, "a b/up", {});
  ASSERT_TRUE(upload) << upload.error().Message();
  const std::string parts = "/photos/a%20b/up?uploadId=" + *upload;

  // Parsing comes before the handlers' own range checks, which the rows on parts pin down: ten is
  // reported although the marker is bad too, while two negatives report the marker. The token
  // a%2Bb%2F arrives as a+b/, valid in the standard base64 alphabet but not in the URL one, and
  // the raw key a b/c holds a space, which neither alphabet has.
  struct Case {
    const char* name;
    method m;
    std::string target;
    APIErrorCode code;  // ErrNone: answered 200
  } cases[] = {
      {"v2 delimiter other than slash", &vorereroHandlers::ListObjectsV2Handler, "/photos?list-type=2&delimiter=-",
       ErrNotImplemented},
      {"v1 any delimiter", &vorereroHandlers::ListObjectsV1Handler, "/photos?delimiter=-", ErrNone},
      {"versions any delimiter", &vorereroHandlers::ListObjectVersions, "/photos?versions&delimiter=-", ErrNone},
      {"uploads any delimiter", &vorereroHandlers::ListMultipartUploads, "/photos?uploads&delimiter=-", ErrNone},
      {"v2 encoding URL", &vorereroHandlers::ListObjectsV2Handler, "/photos?list-type=2&encoding-type=URL", ErrNone},
      {"v2 other encoding", &vorereroHandlers::ListObjectsV2Handler, "/photos?list-type=2&encoding-type=base64",
       ErrInvalidEncodingMethod},
      {"v1 other encoding", &vorereroHandlers::ListObjectsV1Handler, "/photos?encoding-type=base64", ErrNone},
      {"v2 empty token", &vorereroHandlers::ListObjectsV2Handler,
       "/photos?list-type=2&continuation-token=", ErrInvalidContinuationToken},
      {"v2 token of another alphabet", &vorereroHandlers::ListObjectsV2Handler,
       "/photos?list-type=2&continuation-token=a%2Bb%2F", ErrInvalidContinuationToken},
      {"v2 token that is no base64", &vorereroHandlers::ListObjectsV2Handler,
       "/photos?list-type=2&continuation-token=%21%21%21", ErrInvalidContinuationToken},
      {"v2 raw key as token", &vorereroHandlers::ListObjectsV2Handler,
       "/photos?list-type=2&continuation-token=a%20b%2Fc", ErrInvalidContinuationToken},
      {"v2 max-keys ten", &vorereroHandlers::ListObjectsV2Handler, "/photos?list-type=2&max-keys=ten",
       ErrInvalidMaxKeys},
      {"v1 negative max-keys", &vorereroHandlers::ListObjectsV1Handler, "/photos?max-keys=-1", ErrInvalidMaxKeys},
      {"v1 empty max-keys", &vorereroHandlers::ListObjectsV1Handler, "/photos?max-keys=", ErrNone},
      {"versions max-keys ten", &vorereroHandlers::ListObjectVersions, "/photos?versions&max-keys=ten",
       ErrInvalidMaxKeys},
      {"uploads max-uploads ten", &vorereroHandlers::ListMultipartUploads, "/photos?uploads&max-uploads=ten",
       ErrInvalidMaxUploads},
      {"uploads negative max-uploads", &vorereroHandlers::ListMultipartUploads, "/photos?uploads&max-uploads=-1",
       ErrInvalidMaxUploads},
      {"parts max-parts ten", &vorereroHandlers::ListObjectPartsHandler, parts + "&max-parts=ten", ErrInvalidMaxParts},
      {"parts negative marker", &vorereroHandlers::ListObjectPartsHandler, parts + "&part-number-marker=-1",
       ErrInvalidPartNumberMarker},
      {"parts max-parts ten before a bad marker", &vorereroHandlers::ListObjectPartsHandler,
       parts + "&max-parts=ten&part-number-marker=-1", ErrInvalidMaxParts},
      {"parts both negative", &vorereroHandlers::ListObjectPartsHandler, parts + "&max-parts=-1&part-number-marker=-1",
       ErrInvalidPartNumberMarker},
      {"parts of an unknown upload", &vorereroHandlers::ListObjectPartsHandler, "/photos/a%20b/up?uploadId=nope",
       ErrNoSuchUpload},
      {"parts", &vorereroHandlers::ListObjectPartsHandler, parts, ErrNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(c.m, signedRequest("GET", c.target));
    if (c.code == ErrNone) {
      EXPECT_EQ(w.Code, 200) << w.Body;
    } else {
      EXPECT_TRUE(isErrorReply(w, c.code));
    }
  }

  // Names are encoded only on request; the uploads listing encodes markers and prefixes too.
  auto plain = call(&vorereroHandlers::ListMultipartUploads, signedRequest("GET", "/photos?uploads&prefix=a%20"));
  auto doc = replyXML(plain);
  EXPECT_EQ(std::string(doc.child("ListMultipartUploadsResult").child("Upload").child("Key").text().as_string()),
            "a b/up");
  // With the delimiter, a b/up folds into the common prefix a b/, so the encoding of prefixes can
  // be seen.
  auto encoded = call(&vorereroHandlers::ListMultipartUploads,
                      signedRequest("GET", "/photos?uploads&prefix=a%20&delimiter=/&encoding-type=url"));
  doc = replyXML(encoded);
  auto root = doc.child("ListMultipartUploadsResult");
  EXPECT_EQ(std::string(root.child("Prefix").text().as_string()), s3EncodeName("a ", "url"));
  EXPECT_EQ(std::string(root.child("Delimiter").text().as_string()), s3EncodeName("/", "url"));
  EXPECT_EQ(std::string(root.child("CommonPrefixes").child("Prefix").text().as_string()), s3EncodeName("a b/", "url"));
  // Backs the checks above: if s3EncodeName returned its input unchanged, a reply without encoding
  // would pass them.
  EXPECT_NE(s3EncodeName("a b/", "url"), "a b/");
}

}  // namespace
}  // namespace vorerero::cmd
