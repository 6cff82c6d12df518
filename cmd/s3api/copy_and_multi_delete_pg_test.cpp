// Copies, multi-object deletes and the read-cache layer of the read chain,
// through the handlers, the real registry and our cache nodes.
#include <gtest/gtest.h>

#include "cmd/s3api/conventions.h"
#include "cmd/s3api/object_handlers_fixture.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/middleware/read_cache_middleware.h"

namespace vorerero::cmd::testing {
namespace {

// Checks server-side copies, multi-object deletes and the choice of a read-cache layer by sending
// requests to the handlers and reading back what they stored or removed. The class below builds
// the requests: copy names its source in a header, multiDelete signs an XML key list with its MD5,
// and both hand the request to run. Tests create buckets and objects first, then compare status,
// error word and response XML, and confirm the effect with a GET or HEAD. A deny stays in force
// for the rest of its test, so its place among the steps matters. The last test also builds the
// layer directly, switching the fixture's flags between calls.
std::string md5Hex(std::string_view s) { return encoding::HexEncode(digest::MD5(s)); }
std::string md5Base64(std::string_view s) { return encoding::Base64Encode(digest::MD5(s)); }

// The request helpers return the recorder without judging it, so refused requests go through the
// same calls as accepted ones.
class CopyAndDeleteTest : public ObjectHandlersTest {
 protected:
  http::testing::ResponseRecorder copy(const std::string& b, const std::string& key, const std::string& source,
                                       http::Header extra = {}) {
    // Set after the caller's headers are taken in, so the source argument wins over a copy source
    // passed in extra.
    extra["X-Amz-Copy-Source"] = {source};
    return run(&vorereroHandlers::CopyObjectHandler,
               {.method = "PUT", .bucket = b, .object = key, .headers = std::move(extra), .body = ""});
  }
  // An empty Content-Md5 value is a placeholder that is replaced by the digest of body. A test
  // that wants a wrong digest passes its own value, and one that wants the header absent passes a
  // map without it.
  http::testing::ResponseRecorder multiDelete(const std::string& b, const std::string& body,
                                              http::Header headers = {{"Content-Md5", {""}}}) {
    // The contains test must come first: operator[] on a map would insert the missing header, and
    // indexing its empty value list would be out of range.
    if (headers.contains("Content-Md5") && headers["Content-Md5"][0].empty()) {
      headers["Content-Md5"] = {md5Base64(body)};
    }
    return run(&vorereroHandlers::DeleteMultipleObjectsHandler,
               {.method = "POST", .bucket = b, .query = "delete=", .headers = std::move(headers), .body = body});
  }
  // Builds the key list from pairs of key and version id; an empty version id leaves the VersionId
  // element out. Keys go in unescaped, so a key with an ampersand or an angle bracket would break
  // the XML.
  static std::string deleteBody(const std::vector<std::pair<std::string, std::string>>& keys, bool quiet = false) {
    std::string s = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    if (quiet) s += "<Quiet>true</Quiet>";
    for (const auto& [key, version] : keys) {
      s += "<Object><Key>" + key + "</Key>";
      if (!version.empty()) s += "<VersionId>" + version + "</VersionId>";
      s += "</Object>";
    }
    return s + "</Delete>";
  }
  // Any status other than 200 counts as absent, so a denied HEAD or a delete marker would look the
  // same as a missing key.
  bool exists(const std::string& b, const std::string& key) { return head(b, key).Code == 200; }
};

// One ten-byte object, a/b, is the source throughout. The deny on it comes last because every copy
// after it would be refused.
TEST_F(CopyAndDeleteTest, CopiesWithinAndAcrossBuckets) {
  bucket("photos", "Disabled");
  bucket("archive", "Enabled");
  const std::string data = "0123456789";
  ASSERT_EQ(put("photos", "a/b", data, {{"X-Amz-Meta-Colour", {"blue"}}, {"Content-Type", {"text/plain"}}}).Code, 200);

  // The slash inside the key is sent as %2F, so this succeeds only if the header is decoded to
  // a/b. The REPLACE copy below sends the same source unescaped and without a leading slash.
  auto same = copy("photos", "c", "/photos/a%2Fb");
  ASSERT_EQ(same.Code, 200) << same.Body;
  // The ETag's quotes are escaped inside the XML, so the search runs from the digest through the
  // escaped closing quote.
  EXPECT_NE(same.Body.find(md5Hex(data) + "&#34;</ETag>"), std::string::npos) << same.Body;
  EXPECT_NE(same.Body.find("<LastModified>"), std::string::npos);
  EXPECT_EQ(header(same, "X-Amz-Copy-Source-Version-Id"), "") << "unversioned source";
  // The header helper gives an empty string for an absent header as well as for an empty one; this
  // line shows that it was not sent at all.
  EXPECT_FALSE(same.SentHeaders.contains("X-Amz-Copy-Source-Version-Id"));
  auto got = get("photos", "c");
  EXPECT_EQ(got.Body, data);
  EXPECT_EQ(header(got, "X-Amz-Meta-Colour"), "blue");
  EXPECT_EQ(header(got, "Content-Type"), "text/plain");

  auto replaced =
      copy("photos", "d", "photos/a/b", {{"X-Amz-Metadata-Directive", {"REPLACE"}}, {"X-Amz-Meta-Shape", {"round"}}});
  ASSERT_EQ(replaced.Code, 200) << replaced.Body;
  auto gotReplaced = get("photos", "d");
  EXPECT_EQ(gotReplaced.Body, data);
  EXPECT_EQ(header(gotReplaced, "X-Amz-Meta-Shape"), "round");
  // REPLACE takes the metadata from the request, so the source's own entry must not be carried
  // along.
  EXPECT_EQ(header(gotReplaced, "X-Amz-Meta-Colour"), "");

  auto across = copy("archive", "e", "/photos/a/b");
  ASSERT_EQ(across.Code, 200) << across.Body;
  EXPECT_FALSE(header(across, "X-Amz-Version-Id").empty()) << "versioned destination";
  EXPECT_EQ(get("archive", "e").Body, data);

  // A range is copied as the bytes it names, within a bucket and across.
  for (std::string dst : {"photos", "archive"}) {
    // Both ends of the range count: bytes 2 to 5 of 0123456789 are 5 - 2 + 1 = 4 bytes, 2345.
    auto ranged = copy(dst, "part", "/photos/a/b", {{"X-Amz-Copy-Source-Range", {"bytes=2-5"}}});
    ASSERT_EQ(ranged.Code, 200) << dst << ": " << ranged.Body;
    auto part = get(dst, "part");
    EXPECT_EQ(part.Body, "2345") << dst;
    EXPECT_EQ(header(part, "Content-Length"), "4") << dst;
    // The handler writes a range through PutObject as new data, so the ETag is the digest of the
    // four bytes and not that of the source.
    EXPECT_EQ(header(part, "ETag"), "\"" + md5Hex("2345") + "\"") << dst;
  }

  // Each case differs from a working copy in its source or its headers, and the word tells apart
  // refusals that share a status.
  struct Case {
    std::string name;
    std::string source;
    http::Header headers;
    int code;
    std::string word;
  } cases[] = {
      {"no object", "/photos", {}, 400, "InvalidArgument"},
      {"no bucket", "//a/b", {}, 400, "InvalidArgument"},
      {"missing source bucket", "/nosuch/a/b", {}, 404, "NoSuchBucket"},
      {"missing source key", "/photos/nosuch", {}, 404, "NoSuchKey"},
      {"last byte before the first", "/photos/a/b", {{"X-Amz-Copy-Source-Range", {"bytes=5-2"}}}, 416, "InvalidRange"},
      {"range beyond the end", "/photos/a/b", {{"X-Amz-Copy-Source-Range", {"bytes=20-30"}}}, 416, "InvalidRange"},
      {"unknown directive", "/photos/a/b", {{"X-Amz-Metadata-Directive", {"MOVE"}}}, 400, "InvalidArgument"},
      {"source ETag differs",
       "/photos/a/b",
       {{"X-Amz-Copy-Source-If-Match", {"\"other\""}}},
       412,
       "PreconditionFailed"},
  };
  for (const Case& c : cases) {
    auto w = copy("photos", "refused", c.source, c.headers);
    EXPECT_EQ(w.Code, c.code) << c.name << ": " << w.Body;
    EXPECT_EQ(errorCode(w), c.word) << c.name;
  }
  // The refused copies share one destination key, so a single look after the loop covers them all.
  EXPECT_FALSE(exists("photos", "refused"));
  // The source is valid here, so the missing bucket can only be the destination.
  auto missingDest = copy("nosuch", "x", "/photos/a/b");
  EXPECT_EQ(errorCode(missingDest), "NoSuchBucket");

  // Allowed to write but not to read the source: refused before anything is read.
  deny("s3:GetObject", "a/b");
  auto unreadable = copy("photos", "stolen", "/photos/a/b");
  EXPECT_EQ(unreadable.Code, 403);
  EXPECT_FALSE(exists("photos", "stolen"));
}

// The source has two versions, first and second, so the copied bytes show which one was read.
TEST_F(CopyAndDeleteTest, CopiesANamedVersionWithTheVersionRight) {
  bucket("archive", "Enabled");
  auto v1 = put("archive", "doc", "first");
  ASSERT_EQ(put("archive", "doc", "second").Code, 200);
  const std::string id1 = header(v1, "X-Amz-Version-Id");

  auto named = copy("archive", "old", "/archive/doc?versionId=" + id1);
  ASSERT_EQ(named.Code, 200) << named.Body;
  EXPECT_EQ(header(named, "X-Amz-Copy-Source-Version-Id"), id1);
  EXPECT_EQ(get("archive", "old").Body, "first");
  // The copy asks for the write on old and then the read of doc, and the GET above adds one more
  // entry, which puts the source read second from the end. Another request before this line would
  // shift that index.
  EXPECT_EQ(asked().at(asked().size() - 2), "s3:GetObjectVersion doc") << "the read of a named version";

  auto latest = copy("archive", "new", "/archive/doc");
  ASSERT_EQ(latest.Code, 200) << latest.Body;
  // The handler sends this header whenever the source has a version id, but fills it with the
  // version named in the request, so here it is present and empty.
  EXPECT_TRUE(latest.SentHeaders.contains("X-Amz-Copy-Source-Version-Id"));
  EXPECT_EQ(header(latest, "X-Amz-Copy-Source-Version-Id"), "") << "no version named";
  EXPECT_EQ(get("archive", "new").Body, "second");

  EXPECT_EQ(errorCode(copy("archive", "gone", "/archive/doc?versionId=nosuch")), "NoSuchVersion");
  // The right asked for depends on whether the request names a version: with this deny the copy by
  // id fails while the copy of the latest still passes.
  deny("s3:GetObjectVersion", "doc");
  EXPECT_EQ(copy("archive", "denied", "/archive/doc?versionId=" + id1).Code, 403);
  EXPECT_EQ(copy("archive", "allowed", "/archive/doc").Code, 200) << "the latest needs only s3:GetObject";

  // A delete that names no version puts a marker on top, so this step must follow the copies that
  // read the latest version.
  ASSERT_EQ(del("archive", "doc").Code, 204);
  EXPECT_EQ(errorCode(copy("archive", "marker", "/archive/doc")), "NoSuchKey") << "the latest is a delete marker";
}

// Copy-source keys read an SSE-C source: on a plain one they are refused
// as S3 refuses them, before anything is written; keys for the destination
// stay refused, as nothing stores SSE-C.
TEST_F(CopyAndDeleteTest, CopySourceKeysOnAPlainSourceWriteNothing) {
  bucket("photos", "Disabled");
  ASSERT_EQ(put("photos", "plain", "0123456789").Code, 200);
  // Builds the three headers of a customer key under the given prefix. The key is 32 raw bytes,
  // the size AES-256 takes, and its MD5 is taken over those bytes, not over their base64 form.
  auto keys = [](const std::string& prefix) {
    const std::string raw(32, 'k');
    return http::Header{{prefix + "Algorithm", {"AES256"}},
                        {prefix + "Key", {encoding::Base64Encode(raw)}},
                        {prefix + "Key-Md5", {md5Base64(raw)}}};
  };
  // Every case expects status 400 and InvalidRequest, so only the message shows which check
  // refused the request.
  struct Case {
    const char* what;
    http::Header headers;
    std::string message;
  };
  const Case cases[] = {
      {"copy-source keys", keys("X-Amz-Copy-Source-Server-Side-Encryption-Customer-"),
       "The encryption parameters are not applicable to this object."},
      {"copy-source algorithm alone",
       {{"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm", {"AES256"}}},
       "The encryption parameters are not applicable to this object."},
      {"destination keys", keys("X-Amz-Server-Side-Encryption-Customer-"),
       "The encryption method specified is not supported"},
  };
  for (const Case& c : cases) {
    auto got = copy("photos", "dst", "/photos/plain", c.headers);
    EXPECT_EQ(got.Code, 400) << c.what;
    EXPECT_EQ(errorCode(got), "InvalidRequest") << c.what;
    EXPECT_NE(got.Body.find(c.message), std::string::npos) << c.what << ": " << got.Body;
    // Checked inside the loop because the cases share one destination, so a write is reported at
    // the case that made it.
    EXPECT_FALSE(exists("photos", "dst")) << c.what;
  }
}

TEST_F(CopyAndDeleteTest, MultiDeleteDecidesAndReportsEachKey) {
  bucket("photos", "Disabled");
  for (const char* key : {"a", "b", "c"}) ASSERT_EQ(put("photos", key, "x").Code, 200);
  deny("s3:DeleteObject", "c");

  // The request answers 200 although c is refused: the outcome of each key is in the body.
  auto w = multiDelete("photos", deleteBody({{"a", ""}, {"b", ""}, {"c", ""}}));
  ASSERT_EQ(w.Code, 200) << w.Body;
  // Matching the two entries as one string also fixes their order and shows that an unversioned
  // bucket adds no version or marker elements.
  EXPECT_NE(w.Body.find("<Deleted><Key>a</Key></Deleted><Deleted><Key>b</Key></Deleted>"), std::string::npos) << w.Body;
  EXPECT_NE(w.Body.find("<Error><Code>AccessDenied</Code><Message>Access Denied.</Message><Key>c</Key></Error>"),
            std::string::npos)
      << w.Body;
  EXPECT_FALSE(exists("photos", "a"));
  EXPECT_FALSE(exists("photos", "b"));
  EXPECT_TRUE(exists("photos", "c"));

  // The first request removed a, so it is stored again to give the quiet delete something to
  // remove.
  ASSERT_EQ(put("photos", "a", "x").Code, 200);
  auto quiet = multiDelete("photos", deleteBody({{"a", ""}, {"c", ""}}, true));
  ASSERT_EQ(quiet.Code, 200) << quiet.Body;
  // Quiet drops the entries for successful deletes and keeps the errors, so c is still listed
  // while a goes silently.
  EXPECT_EQ(quiet.Body.find("<Deleted>"), std::string::npos) << quiet.Body;
  EXPECT_NE(quiet.Body.find("<Key>c</Key>"), std::string::npos) << quiet.Body;
  EXPECT_FALSE(exists("photos", "a"));
}

TEST_F(CopyAndDeleteTest, MultiDeleteInAVersionedBucket) {
  bucket("archive", "Enabled");
  auto v1 = put("archive", "doc", "first");
  ASSERT_EQ(put("archive", "doc", "second").Code, 200);
  ASSERT_EQ(put("archive", "kept", "x").Code, 200);
  const std::string id1 = header(v1, "X-Amz-Version-Id");
  auto keptVersion = head("archive", "kept");
  const std::string keptID = header(keptVersion, "X-Amz-Version-Id");
  // Only the version right is denied, so the refusal of kept shows that an entry with a version id
  // is decided under s3:DeleteObjectVersion.
  deny("s3:DeleteObjectVersion", "kept");

  // The same key appears twice on purpose: without a version it gains a delete marker, and with
  // id1 that version itself is removed.
  auto w = multiDelete("archive", deleteBody({{"doc", ""}, {"doc", id1}, {"kept", keptID}}));
  ASSERT_EQ(w.Code, 200) << w.Body;
  // The marker's id is made by the delete and not known here, so the searched text stops just
  // before it.
  const auto markerAt = w.Body.find("<Deleted><Key>doc</Key><DeleteMarker>true</DeleteMarker><DeleteMarkerVersionId>");
  EXPECT_NE(markerAt, std::string::npos) << w.Body;
  // An entry for a removed version still carries the marker elements, with false and an empty id.
  EXPECT_NE(
      w.Body.find("<Deleted><Key>doc</Key><VersionId>" + id1 +
                  "</VersionId><DeleteMarker>false</DeleteMarker><DeleteMarkerVersionId></DeleteMarkerVersionId>"),
      std::string::npos)
      << w.Body;
  EXPECT_NE(w.Body.find("<Error><Code>AccessDenied</Code><Message>Access Denied.</Message><Key>kept</Key><VersionId>" +
                        keptID + "</VersionId></Error>"),
            std::string::npos)
      << w.Body;
  EXPECT_EQ(get("archive", "doc").Code, 404);
  EXPECT_EQ(get("archive", "doc", {}, "versionId=" + id1).Code, 404) << "the named version is gone";
  EXPECT_TRUE(exists("archive", "kept"));
}

// Each refused request answers its error and deletes nothing.
TEST_F(CopyAndDeleteTest, MalformedMultiDeletesDeleteNothing) {
  bucket("photos", "Disabled");
  ASSERT_EQ(put("photos", "a", "x").Code, 200);
  // A valid list naming a, which exists, so a request wrongly accepted with this body would show
  // as a missing object.
  const std::string body = deleteBody({{"a", ""}});
  std::vector<std::pair<std::string, std::string>> many;
  // One key over the limit of 1000. The short names keep the list near 32,000 bytes, below the
  // 65,536 an anonymous caller may send, so the key count is what refuses it.
  for (int i = 0; i < 1001; ++i) many.emplace_back("k" + std::to_string(i), "");
  // Fewer than a thousand keys, more bytes than an anonymous caller may send.
  std::vector<std::pair<std::string, std::string>> longKeys{{"a", ""}};
  // With a, the list has 601 keys, within the count limit, but 600 names of over 120 characters
  // plus their tags come to about 90,000 bytes, above 65,536.
  for (int i = 0; i < 600; ++i) longKeys.emplace_back(std::string(120, 'k') + std::to_string(i), "");
  // An empty Content-Md5 asks multiDelete for the right digest, so such a case fails for its own
  // reason. The Content-Length cases declare a size the body does not have: 9 MiB is refused on
  // the declared length before reading, and ten bytes too many make the read end early.
  struct Case {
    std::string name;
    std::string body;
    http::Header headers;
    int code;
    std::string word;
  } cases[] = {
      {"no Content-MD5", body, {}, 400, "MissingContentMD5"},
      {"Content-MD5 of other bytes", body, {{"Content-Md5", {md5Base64("other")}}}, 400, "BadDigest"},
      {"Content-MD5 not base64", body, {{"Content-Md5", {"***"}}}, 400, "InvalidDigest"},
      {"not XML", "this is not xml", {{"Content-Md5", {""}}}, 400, "MalformedXML"},
      {"unclosed XML", "<Delete><Object><Key>a</Key>", {{"Content-Md5", {""}}}, 400, "MalformedXML"},
      {"more than a thousand keys", deleteBody(many), {{"Content-Md5", {""}}}, 400, "MalformedXML"},
      {"empty body", "", {{"Content-Md5", {""}}}, 411, "MissingContentLength"},
      {"anonymous and larger than an anonymous caller may send",
       deleteBody(longKeys),
       {{"Content-Md5", {""}}},
       400,
       "EntityTooLarge"},
      {"larger than any delete list",
       body,
       {{"Content-Md5", {""}}, {"Content-Length", {std::to_string(int64_t{9} << 20)}}},
       400,
       "EntityTooLarge"},
      {"shorter than its Content-Length",
       body,
       {{"Content-Md5", {""}}, {"Content-Length", {std::to_string(body.size() + 10)}}},
       400,
       "IncompleteBody"},
  };
  for (const Case& c : cases) {
    auto w = multiDelete("photos", c.body, c.headers);
    EXPECT_EQ(w.Code, c.code) << c.name << ": " << w.Body;
    EXPECT_EQ(errorCode(w), c.word) << c.name;
    EXPECT_TRUE(exists("photos", "a")) << c.name;
  }
  // The body is verified and parsed before the bucket is looked up, so this needs a good digest to
  // reach NoSuchBucket.
  EXPECT_EQ(errorCode(multiDelete("nosuch", body)), "NoSuchBucket");
  // Newer clients send a checksum header in place of Content-MD5: it is
  // checked like the digest, so a wrong one deletes nothing.
  auto checksummed = multiDelete("photos", body, {{"X-Amz-Checksum-Crc32", {"AAAAAA=="}}});
  EXPECT_EQ(checksummed.Code, 400) << checksummed.Body;
  // BadDigest rather than MissingContentMD5 shows that the checksum header was accepted in place
  // of the digest and then compared.
  EXPECT_EQ(errorCode(checksummed), "BadDigest");
  EXPECT_TRUE(exists("photos", "a"));
}

TEST_F(CopyAndDeleteTest, TheReadCacheJoinsTheChainWhenEverythingIsThere) {
  const conf::VirtualBucket cached = bucket("cached", "Disabled", true);
  const conf::VirtualBucket plain = bucket("plain", "Disabled", false);
  // Names what the middleware returned: the same pointer as next means no layer was added, and
  // otherwise the cast tells whether the added layer is the read cache. The flags are changed
  // between calls, so each call must decide afresh.
  auto layer = [&](const conf::VirtualBucket& vb) {
    auto next = bridge::router::NewSegmentLookupBackend(routing_);
    auto got = withReadCacheMiddleware(ctx_, handlers_->Services(), vb, next);
    return got == next                                                       ? "unwrapped"
           : std::dynamic_pointer_cast<middleware::readCacheMiddleware>(got) ? "read cache"
                                                                             : "other";
  };
  EXPECT_STREQ(layer(cached), "unwrapped") << "the switch is off";
  readCache_ = true;
  EXPECT_STREQ(layer(cached), "read cache");
  EXPECT_STREQ(layer(plain), "unwrapped") << "the bucket does not cache";
  {
    // The lock is held for the flag change alone and released at the end of the block, before the
    // next layer is built.
    std::lock_guard lock(facade_->mu);
    facade_->readCacheRegionFound = false;
  }
  EXPECT_STREQ(layer(cached), "unwrapped") << "no read-cache region";

  // Reads go on without it, and each one looks for the region again.
  ASSERT_EQ(put("cached", "doc", "bytes").Code, 200);
  // The layer calls above may have counted too, so the reads are measured as a difference.
  const int before = facade_->readCacheRegionLookups;
  EXPECT_EQ(get("cached", "doc").Body, "bytes");
  EXPECT_EQ(get("cached", "doc").Body, "bytes");
  // Two reads must add at least two look-ups; a remembered miss would add fewer. The count is a
  // lower bound, so a read may look more than once.
  EXPECT_GE(facade_->readCacheRegionLookups - before, 2);
  {
    std::lock_guard lock(facade_->mu);
    facade_->readCacheRegionFound = true;
  }
  EXPECT_EQ(get("cached", "doc").Body, "bytes") << "through the read-cache layer";
}

}  // namespace
}  // namespace vorerero::cmd::testing
