// PUT, GET, HEAD and DELETE of objects through the handlers, the real
// registry and our cache nodes.
#include <gtest/gtest.h>

#include "cmd/s3api/object_handlers_fixture.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/sync.h"
#include "pkg/iamsys/service.h"
#include "pkg/secrets/storage/postgres_storage.h"
#include "s3client/pkg/signer/signer.h"
#include "tests/iamseed/iamseed.h"

namespace vorerero::cmd::testing {
namespace {

// The two encodings serve two places: the hex form, in double quotes, is the ETag expected of a
// stored object, while the base64 form of the same digest is what Content-MD5 carries.
std::string md5Hex(std::string_view s) { return encoding::HexEncode(digest::MD5(s)); }
std::string md5Base64(std::string_view s) { return encoding::Base64Encode(digest::MD5(s)); }

// The letters repeat every 26 bytes, so byte 0 is 'a' and byte 99 is 'v' (99 % 26 = 21).
// Neighbouring bytes always differ, so a range that starts one byte off gives a different body.
std::string hundredBytes() {
  std::string s;
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// One key is followed from upload to deletion, and the steps build on each other: the reads need
// the first PUT, and the 404s need the DELETE before them.
TEST_F(ObjectHandlersTest, PutGetHeadAndDeleteAnObject) {
  bucket("photos", "Disabled");
  const std::string data = hundredBytes();
  auto put1 =
      put("photos", "a/b.txt", data,
          {{"Content-Type", {"text/plain"}}, {"X-Amz-Meta-Colour", {"blue"}}, {"Content-Md5", {md5Base64(data)}}});
  ASSERT_EQ(put1.Code, 200) << put1.Body;
  EXPECT_EQ(header(put1, "ETag"), "\"" + md5Hex(data) + "\"");
  EXPECT_EQ(header(put1, "Content-Length"), "0");
  EXPECT_EQ(header(put1, "Content-Type"), "text/plain");
  EXPECT_FALSE(header(put1, "Last-Modified").empty());
  EXPECT_EQ(header(put1, "X-Amz-Version-Id"), "") << "unversioned bucket";
  EXPECT_EQ(put1.Body, "");

  auto whole = get("photos", "a/b.txt");
  ASSERT_EQ(whole.Code, 200) << whole.Body;
  EXPECT_EQ(whole.Body, data);
  EXPECT_EQ(header(whole, "Content-Length"), "100");
  EXPECT_EQ(header(whole, "Content-Type"), "text/plain");
  EXPECT_EQ(header(whole, "X-Amz-Meta-Colour"), "blue");
  EXPECT_EQ(header(whole, "ETag"), "\"" + md5Hex(data) + "\"");
  EXPECT_EQ(header(whole, "X-Brx-Backend"), "") << "the registry's information names no backend";

  // Expected answers are worked out against a size of 100 with inclusive ends. A suffix of 10
  // starts at 100 - 10 = 90, an end of 200 is cut to 99, and a start of 100 is already one past
  // the last byte, hence 416.
  struct rangeCase {
    std::string range;
    int code;
    std::string body;
    std::string contentRange;
  } ranges[] = {
      {"bytes=0-9", 206, data.substr(0, 10), "bytes 0-9/100"},
      {"bytes=-10", 206, data.substr(90), "bytes 90-99/100"},
      {"bytes=95-", 206, data.substr(95), "bytes 95-99/100"},
      {"bytes=90-200", 206, data.substr(90), "bytes 90-99/100"},
      {"bytes=5-2", 416, "", ""},
      {"bytes=-0", 416, "", ""},
      {"bytes=100-", 416, "", ""},
      // Not the bytes form: the whole object, as S3 serves it.
      {"items=0-1", 200, data, ""},
      {"bytes=a-b", 200, data, ""},
  };
  for (const rangeCase& c : ranges) {
    auto got = get("photos", "a/b.txt", {{"Range", {c.range}}});
    EXPECT_EQ(got.Code, c.code) << c.range;
    // A refused range carries an error document as its body, so the comparisons of body and range
    // below do not apply to it.
    if (c.code == 416) {
      EXPECT_EQ(errorCode(got), "InvalidRange") << c.range;
      continue;
    }
    EXPECT_EQ(got.Body, c.body) << c.range;
    // The rows answered with 200 expect an empty value here: a whole-object reply must not claim
    // to be a part.
    EXPECT_EQ(header(got, "Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(header(got, "Content-Length"), std::to_string(c.body.size())) << c.range;
  }

  // GetObjectHandler applies the query's overrides after the stored headers, so image/png replaces
  // text/plain. HeadObjectHandler has no such step, which is why the same query leaves its type
  // alone.
  auto overridden = get("photos", "a/b.txt", {}, "response-content-type=image%2Fpng&Response-Content-Language=de");
  EXPECT_EQ(header(overridden, "Content-Type"), "image/png");
  EXPECT_EQ(header(overridden, "Content-Language"), "") << "override names are case-sensitive";
  auto headOverridden = head("photos", "a/b.txt", "response-content-type=image%2Fpng");
  EXPECT_EQ(header(headOverridden, "Content-Type"), "text/plain") << "HEAD keeps the stored type";

  // Both conditions are judged once the object's information is known but before its headers and
  // bytes go out. A matching If-None-Match ends in an empty 304, a differing If-Match in a 412
  // with an error document.
  auto notModified = get("photos", "a/b.txt", {{"If-None-Match", {"\"" + md5Hex(data) + "\""}}});
  EXPECT_EQ(notModified.Code, 304);
  EXPECT_EQ(notModified.Body, "");
  auto failed = get("photos", "a/b.txt", {{"If-Match", {"\"other\""}}});
  EXPECT_EQ(failed.Code, 412);
  EXPECT_EQ(errorCode(failed), "PreconditionFailed");

  auto h = head("photos", "a/b.txt");
  EXPECT_EQ(h.Code, 200);
  EXPECT_EQ(h.Body, "");
  // The length describes the object a GET would send, so it stays 100 although this reply has no
  // body.
  EXPECT_EQ(header(h, "Content-Length"), "100");
  EXPECT_EQ(header(h, "X-Amz-Meta-Colour"), "blue");

  // Without versioning the object itself goes and no delete marker takes its place, so the reply
  // names none and the reads after it find no key.
  auto removed = del("photos", "a/b.txt");
  EXPECT_EQ(removed.Code, 204);
  EXPECT_EQ(header(removed, "ETag"), "");
  EXPECT_EQ(header(removed, "X-Amz-Delete-Marker"), "");
  EXPECT_EQ(get("photos", "a/b.txt").Code, 404);
  EXPECT_EQ(errorCode(head("photos", "a/b.txt")), "NoSuchKey");
  auto again = del("photos", "a/b.txt");
  EXPECT_EQ(again.Code, 204) << "a missing key deletes all the same";

  // Zero bytes still make an object. On the read side sendObjectBody must count the reply as
  // started even when no byte arrives, and the type falls back to the default because this PUT
  // named none.
  auto empty = put("photos", "empty", "");
  ASSERT_EQ(empty.Code, 200) << empty.Body;
  auto gotEmpty = get("photos", "empty");
  EXPECT_EQ(gotEmpty.Code, 200);
  EXPECT_EQ(gotEmpty.Body, "");
  EXPECT_EQ(header(gotEmpty, "Content-Length"), "0");
  EXPECT_EQ(header(gotEmpty, "Content-Type"), "application/octet-stream");

  // A missing bucket has to be told apart from a missing key in each of the four handlers.
  EXPECT_EQ(errorCode(get("nosuch", "a")), "NoSuchBucket");
  EXPECT_EQ(errorCode(head("nosuch", "a")), "NoSuchBucket");
  EXPECT_EQ(errorCode(put("nosuch", "a", "x")), "NoSuchBucket");
  EXPECT_EQ(errorCode(del("nosuch", "a")), "NoSuchBucket");
}

// Each refused PUT answers its error and leaves nothing behind.
TEST_F(ObjectHandlersTest, MalformedPutsStoreNothing) {
  bucket("photos", "Disabled");
  const std::string data = "hello world";
  // The digest rows separate two failures: a value that is empty or not base64 is InvalidDigest,
  // while a well-formed digest of other bytes can only be found out by comparing it with the data,
  // and is BadDigest. The last row declares 5 * 1024^3 = 5368709120 bytes over an 11-byte body, so
  // the declared length alone must bring the refusal.
  struct Case {
    std::string name;
    http::Header headers;
    int code;
    std::string word;
  } cases[] = {
      {"copy source without a slash", {{"X-Amz-Copy-Source", {"nobucket"}}}, 400, "InvalidArgument"},
      {"empty storage class", {{"X-Amz-Storage-Class", {""}}}, 400, "InvalidStorageClass"},
      {"unknown storage class", {{"X-Amz-Storage-Class", {"GLACIER"}}}, 400, "InvalidStorageClass"},
      {"empty Content-MD5", {{"Content-Md5", {""}}}, 400, "InvalidDigest"},
      {"Content-MD5 not base64", {{"Content-Md5", {"not*base64"}}}, 400, "InvalidDigest"},
      {"Content-MD5 of other bytes", {{"Content-Md5", {md5Base64("other bytes")}}}, 400, "BadDigest"},
      {"Content-Length of 5 GiB", {{"Content-Length", {"5368709120"}}}, 400, "EntityTooLarge"},
  };
  // All cases aim at the same key, so the GET after each one would also notice an object left by
  // an earlier case.
  for (const Case& c : cases) {
    auto w = put("photos", "k", data, c.headers);
    EXPECT_EQ(w.Code, c.code) << c.name << ": " << w.Body;
    EXPECT_EQ(errorCode(w), c.word) << c.name;
    EXPECT_EQ(get("photos", "k").Code, 404) << c.name << ": nothing is stored";
  }
  // A GET shows only what a reader can reach; counting the rows also rules out a leftover that no
  // read would find.
  EXPECT_EQ(Rows("objects"), 0);

  // This request states no length, which is refused, unlike the PUT of an empty string in the test
  // before, which succeeds.
  auto noLength = run(&vorereroHandlers::PutObjectHandler, {.method = "PUT", .bucket = "photos", .object = "k"});
  EXPECT_EQ(errorCode(noLength), "MissingContentLength");
}

// The list of permission questions at the end covers every request made here, in order. Adding,
// removing or moving a request means changing that list too.
TEST_F(ObjectHandlersTest, VersionsAndDeleteMarkers) {
  bucket("archive", "Enabled");
  auto v1 = put("archive", "doc", "first");
  auto v2 = put("archive", "doc", "second");
  ASSERT_EQ(v1.Code, 200) << v1.Body;
  ASSERT_EQ(v2.Code, 200) << v2.Body;
  // The server chooses the version IDs, so they are taken from the replies and used in the later
  // requests.
  const std::string id1 = header(v1, "X-Amz-Version-Id"), id2 = header(v2, "X-Amz-Version-Id");
  EXPECT_FALSE(id1.empty());
  EXPECT_NE(id1, id2);
  EXPECT_EQ(get("archive", "doc").Body, "second");
  // Naming a version reaches the older data and also changes the permission asked for, from
  // s3:GetObject to s3:GetObjectVersion.
  auto old = get("archive", "doc", {}, "versionId=" + id1);
  EXPECT_EQ(old.Body, "first");
  EXPECT_EQ(header(old, "X-Amz-Version-Id"), id1);
  EXPECT_EQ(get("archive", "doc", {}, "versionId=nosuchversion").Code, 404);

  // With versioning enabled, a DELETE that names no version adds a marker on top and keeps both
  // stored versions, which the reads by ID below rely on.
  auto marker = del("archive", "doc");
  EXPECT_EQ(marker.Code, 204);
  EXPECT_EQ(header(marker, "X-Amz-Delete-Marker"), "true");
  const std::string markerID = header(marker, "X-Amz-Version-Id");
  EXPECT_FALSE(markerID.empty());

  // The latest version is the marker: the key reads as missing, and says why.
  for (auto w : {get("archive", "doc"), head("archive", "doc")}) {
    // Both replies were made, GET first, before the first of these checks runs. The two handlers
    // share writeDeleteMarkerReply, so status and headers must agree.
    EXPECT_EQ(w.Code, 404);
    EXPECT_EQ(header(w, "X-Amz-Delete-Marker"), "true");
    EXPECT_EQ(header(w, "X-Amz-Version-Id"), markerID);
  }
  EXPECT_EQ(errorCode(get("archive", "doc")), "NoSuchKey");
  // A named marker cannot be read.
  EXPECT_EQ(get("archive", "doc", {}, "versionId=" + markerID).Code, 405);
  // A named version turns the marker's answer from 404 into 405, since the version exists but has
  // no data to read.
  EXPECT_EQ(head("archive", "doc", "versionId=" + markerID).Code, 405);
  EXPECT_EQ(get("archive", "doc", {}, "versionId=" + id2).Body, "second");

  // Removing the marker brings the last version back.
  auto unmark = del("archive", "doc", "versionId=" + markerID);
  EXPECT_EQ(unmark.Code, 204);
  EXPECT_EQ(header(unmark, "X-Amz-Version-Id"), markerID);
  EXPECT_EQ(get("archive", "doc").Body, "second");

  // HEAD is checked as s3:GetObject even when it names a version, because HeadObjectHandler passes
  // that action unconditionally. So the HEAD of the marker appears as a plain GetObject between
  // two GetObjectVersion entries.
  EXPECT_EQ(asked(), (std::vector<std::string>{
                         "s3:PutObject doc",
                         "s3:PutObject doc",
                         "s3:GetObject doc",
                         "s3:GetObjectVersion doc",
                         "s3:GetObjectVersion doc",
                         "s3:DeleteObject doc",
                         "s3:GetObject doc",
                         "s3:GetObject doc",
                         "s3:GetObject doc",
                         "s3:GetObjectVersion doc",
                         "s3:GetObject doc",
                         "s3:GetObjectVersion doc",
                         "s3:DeleteObjectVersion doc",
                         "s3:GetObject doc",
                     }));
}

// This exercises refusalCode: after a refused read it asks for s3:ListBucket, and only if that is
// granted does it look the key up to choose between NoSuchKey and AccessDenied.
TEST_F(ObjectHandlersTest, AnonymousCallersWhoMayListLearnThatAKeyIsMissing) {
  bucket("photos", "Disabled");
  ASSERT_EQ(put("photos", "there", "x").Code, 200);
  // Reading is refused for every key but listing is still allowed, so an existing key answers
  // AccessDenied and a missing one NoSuchKey.
  deny("s3:GetObject", "*");
  EXPECT_EQ(errorCode(get("photos", "there")), "AccessDenied");
  EXPECT_EQ(errorCode(get("photos", "missing")), "NoSuchKey");
  EXPECT_EQ(errorCode(head("photos", "missing")), "NoSuchKey");
  // The object name is empty because refusalCode asks about the bucket as a whole. With listing
  // refused too, a missing key looks just like an existing one.
  deny("s3:ListBucket", "");
  EXPECT_EQ(errorCode(get("photos", "missing")), "AccessDenied");
  EXPECT_EQ(head("photos", "missing").Code, 403);
}

}  // namespace
}  // namespace vorerero::cmd::testing

namespace vorerero::cmd::testing {
namespace {

// What one GET or HEAD costs once the configuration is in memory: the
// registry's read of the object, and no look-up of the read cache while it
// is off; with it on, one look-up of its region per read.
TEST_F(ObjectHandlersTest, AReadCostsTheRegistrysStatementsAndOneReadCacheLookUpAtMost) {
  bucket("cached", "Disabled", true);
  ASSERT_EQ(put("cached", "doc", "bytes").Code, 200);
  // The handlers run on the test's thread, the upload's background work on others.
  auto hook = std::make_shared<pdb::testing::RecordingHook>(pdb::testing::RecordingHook::ThisThreadOnly);
  // The hook is added after the upload, so the upload's statements on this thread stay out of the
  // record.
  db_.Main().AddQueryHook(hook);
  // The counter is read under the facade's lock and only ever grows in value for the caller's
  // purposes, so each case compares a reading before with one after.
  auto lookUps = [&] {
    std::lock_guard lock(facade_->mu);
    return facade_->readCacheRegionLookups;
  };
  // The request is held as a function so that it runs between the two readings. HEAD expects no
  // look-up even with the read cache on, because headObject asks the registry layer alone.
  struct readCase {
    std::string name;
    bool readCache;
    std::function<http::testing::ResponseRecorder()> run;
    int regionLookUps;
  } cases[] = {
      {"GET", false, [&] { return get("cached", "doc"); }, 0},
      {"HEAD", false, [&] { return head("cached", "doc"); }, 0},
      {"ranged GET", false,
       [&] {
         return get("cached", "doc", {{"Range", {"bytes=0-1"}}});
       },
       0},
      {"GET with the read cache on", true, [&] { return get("cached", "doc"); }, 1},
      {"HEAD with the read cache on", true, [&] { return head("cached", "doc"); }, 0},
  };
  for (const readCase& c : cases) {
    SCOPED_TRACE(c.name);
    readCache_ = c.readCache;
    const size_t statements = hook->Queries().size();
    const int before = lookUps();
    auto w = c.run();
    EXPECT_LT(w.Code, 300) << w.Body;
    EXPECT_EQ(lookUps() - before, c.regionLookUps);
    if (c.readCache) continue;  // a read-cache fill records its own copy
    const std::vector<std::string> all = hook->Queries();
    // The record is cumulative, so only the entries past the earlier size belong to this request:
    // with 4 before and 6 after, 2 were sent, which is just within the limit.
    const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(statements), all.end());
    EXPECT_LE(sent.size(), 2u) << ::testing::PrintToString(sent);
  }
  readCache_ = false;
}

// The IAM service's own look-ups, before the fixture's fake replaces them.
const iamServices kIAMService = globalIAMServices();

// What a signed GET, HEAD and PUT cost once the caller's key, user, policies
// and groups are in memory: the IAM look-ups come from the configuration
// cache (the sealed secret too), so only the registry's statements remain.
TEST_F(ObjectHandlersTest, ASignedRequestsLookUpsCostNoStatementWhenCached) {
  // The bucket and object are set up while the fixture's fake still answers permission questions;
  // the real service takes over further down.
  bucket("signed", "Disabled");
  ASSERT_EQ(put("signed", "doc", "bytes").Code, 200);
  // An hour between checks outlasts the test, so no periodic check for changes should add to the
  // counted statements.
  const pdb::DB cached = db_.WithConfigCache({.CheckInterval = std::chrono::hours(1)});
  auto storage = secrets::NewPostgresStorage("default", "passphrase", cached);
  iamsys::ResetServiceForTest();
  ASSERT_OK(iamsys::Start(cached, storage, "default", nullptr));
  // The service is global, so the guard resets it on leaving the test, also when a later ASSERT
  // returns early.
  ScopeGuard stop([] { iamsys::ResetServiceForTest(); });
  globalIAMServices() = kIAMService;
  // The user must exist before the inserts below, which find it by the name dave.
  ASSERT_OK(iamseed::SeedKey(ctx_, cached, *storage, "dave", "DAVEKEY000000001", "dave-secret"));
  // A policy of the user's own and a group: the decision reads both.
  ASSERT_OK(db_.Exec(ctx_,
                     "INSERT INTO iam_user_policies (user_id, name, policy, size) SELECT id, 'all', $1::jsonb, 1 "
                     "FROM iam_users WHERE ci_name = 'dave'",
                     std::string(R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:*"],)"
                                 R"("Resource":["arn:aws:s3:::*"]}]})")));
  ASSERT_OK(db_.Exec(ctx_,
                     "INSERT INTO iam_groups (id, awsid, arn, name, ci_name, path, create_date) VALUES "
                     "(gen_random_uuid(), 'AGPAREADERS', 'arn:aws:iam::vorerero:group/readers', 'readers', "
                     "'readers', '/', now())"));
  // The membership is built by looking both rows up by name. If either name did not match, the
  // insert would add no row and still succeed, so the names must stay in step with the rows above.
  ASSERT_OK(db_.Exec(ctx_,
                     "INSERT INTO iam_group_members (group_id, user_id) SELECT g.id, u.id FROM iam_groups g, "
                     "iam_users u WHERE g.ci_name = 'readers' AND u.ci_name = 'dave'"));
  // The policy and group rows were written through db_ rather than through the cached handle, so
  // the cache is told of the change before any request is measured.
  cached.ConfigChanged();

  auto hook = std::make_shared<pdb::testing::RecordingHook>(pdb::testing::RecordingHook::ThisThreadOnly);
  db_.Main().AddQueryHook(hook);
  using handler = void (vorereroHandlers::*)(http::ResponseWriter&, http::Request&) const;
  // Each call signs a fresh client request, turns it into a server request and calls the handler
  // directly. The payload hash header is set before signing because the signature covers its
  // value; being the unsigned-payload marker, it leaves the body out of the signature.
  auto signedRun = [&](handler h, const std::string& method, const std::optional<std::string>& body) {
    auto c = clientRequest(method, "http://127.0.0.1:9000/signed/doc");
    s3client::http::HeaderSet(c.Headers, "X-Amz-Content-Sha256", std::string(s3client::signer::kUnsignedPayload));
    if (body) s3client::http::HeaderSet(c.Headers, "Content-Length", std::to_string(body->size()));
    s3client::signer::SignV4At(c, "DAVEKEY000000001", "dave-secret", "", "us-east-1", "s3",
                               std::chrono::system_clock::now());
    http::Request r = fromClient(c);
    r.ContentLength = body ? static_cast<int64_t>(body->size()) : -1;
    if (body) r.Body = std::make_shared<io::StringReader>(*body);
    // No router runs here, so the path variables are filled in by hand and must name the same
    // bucket and object as the signed URL.
    r.Vars = {{"bucket", "signed"}, {"object", "doc"}};
    http::testing::ResponseRecorder w;
    ((*handlers_).*h)(w, r);
    return w;
  };
  struct signedCase {
    std::string name;
    handler h;
    std::string method;
    std::optional<std::string> body;
    size_t most;  // statements on the request's thread; 0: the registry's write, whatever it costs
  } cases[] = {
      {"GET", &vorereroHandlers::GetObjectHandler, "GET", std::nullopt, 2},
      {"HEAD", &vorereroHandlers::HeadObjectHandler, "HEAD", std::nullopt, 2},
      {"PUT", &vorereroHandlers::PutObjectHandler, "PUT", "new bytes", 0},
  };
  for (const signedCase& c : cases) {
    SCOPED_TRACE(c.name);
    (void)signedRun(c.h, c.method, c.body);  // fills the cache
    // The mark is set after the warming request, so whatever that one had to load is not counted
    // against the second.
    const size_t statements = hook->Queries().size();
    auto w = signedRun(c.h, c.method, c.body);
    EXPECT_LT(w.Code, 300) << w.Body;
    const std::vector<std::string> all = hook->Queries();
    const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(statements), all.end());
    // For the PUT, 0 means that no limit applies, not that no statement may be sent; the check on
    // table names below still holds for it.
    if (c.most > 0) {
      EXPECT_LE(sent.size(), c.most) << ::testing::PrintToString(sent);
    }
    for (const std::string& q : sent) {
      // The search is by substring, so iam_ covers users, policies, groups and members at once.
      // The other names extend the rule to secrets, the change log and the bucket's own
      // configuration.
      for (std::string_view table : {"iam_", "secrets", "config_changes", "virtual_buckets", "gateways"}) {
        EXPECT_EQ(q.find(table), std::string::npos) << "a look-up left the cache: " << q;
      }
    }
  }
  // An unknown key is an answer kept like any other.
  auto unknown = clientRequest("GET", "http://127.0.0.1:9000/signed/doc");
  // The secret is arbitrary, since the expected answer is that the key is unknown, not that the
  // signature is wrong.
  s3client::signer::SignV4At(unknown, "NOSUCHKEY0000001", "x", "", "us-east-1", "s3", std::chrono::system_clock::now());
  for (int i = 0; i < 2; ++i) {
    http::Request r = fromClient(unknown);
    r.Vars = {{"bucket", "signed"}, {"object", "doc"}};
    const size_t statements = hook->Queries().size();
    http::testing::ResponseRecorder w;
    handlers_->GetObjectHandler(w, r);
    EXPECT_EQ(errorCode(w), "InvalidAccessKeyId");
    // The first round may ask the database; the second must leave the count exactly as it was.
    if (i == 1) {
      EXPECT_EQ(hook->Queries().size(), statements) << "answered from memory";
    }
  }
}

}  // namespace
}  // namespace vorerero::cmd::testing
