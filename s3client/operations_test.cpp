// The operations against the scripted fixture server: faults and replies
// that a real provider does not readily give.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "pkg/base/encoding.h"
#include "s3client/client.h"
#include "s3client/pkg/encrypt/ssec.h"
#include "s3client/stat.h"
#include "s3client/testing/fixture_server.h"
#include "s3client/upload_memory.h"
#include "s3client/utils.h"

namespace s3client {
namespace {

using testing::FixtureReply;
using testing::FixtureRequest;
using testing::FixtureServer;
using vorerero::Context;
namespace io = vorerero::io;

// Checks a Client against an in-process FixtureServer whose handler decides each reply, looking
// both at what the client returns and at the requests the server recorded. Two small servers carry
// state: one plays listing pages in order, the other serves an object with ranges and a changeable
// ETag. Handlers run apart from the test's own thread, so state they gather over several requests
// is kept under a mutex. The upload memory budget is shared by the whole process, so a test that
// changes it must put the default back.
const std::string kDate = "Mon, 02 Jan 2006 15:04:05 GMT";

Client newClient(const FixtureServer& server) {
  Options o{.Creds = credentials::NewStaticV4("AK", "SK", ""), .BucketLookup = BucketLookupType::BucketLookupPath};
  auto c = Client::New(server.Endpoint(), &o);
  EXPECT_TRUE(c) << c.error().Message();
  // With the region of "bkt" already cached, the client has no need to look it up, which would add
  // a request to the counts and records that tests compare.
  c->bucketLocCache().Set("bkt", "us-east-1");
  return *c;
}

// Without a '?' find gives npos, and substr then returns the whole target.
std::string pathOf(const FixtureRequest& r) { return r.Target.substr(0, r.Target.find('?')); }
std::string queryOf(const FixtureRequest& r) {
  size_t q = r.Target.find('?');
  return q == std::string::npos ? "" : r.Target.substr(q + 1);
}

// Leaves the status at the fixture's default, so error documents built with it arrive in a reply
// that looks successful.
FixtureReply xml(std::string body) {
  return FixtureReply{.Headers = {{"Content-Type", "application/xml"}}, .Body = std::move(body)};
}

TEST(OperationsTest, ShortBodiesFailTheirUploads) {
  FixtureServer server([](const FixtureRequest&) { return FixtureReply{.Headers = {{"ETag", "\"e\""}}}; });
  Client c = newClient(server);
  // Stands in as the caller's own SHA-256 in the streamed case; the other PutSingleObject cases
  // leave that argument empty.
  const std::string sha = std::string(64, '0');
  struct Case {
    std::string name;
    int64_t budget;
    std::function<Error(io::Reader&)> upload;
  };
  // The same short body goes through each way of sending it. A budget of 0 leaves no memory for
  // buffering, which pushes the second case into a spill file.
  const Case cases[] = {
      {"hashed in memory", kDefaultUploadMemoryBudget,
       [&](io::Reader& r) { return c.PutSingleObject("bkt", "o", r, "", "", 10, {}).error(); }},
      {"hashed in a spill file", 0,
       [&](io::Reader& r) { return c.PutSingleObject("bkt", "o", r, "", "", 10, {}).error(); }},
      {"streamed with its digests", kDefaultUploadMemoryBudget,
       [&](io::Reader& r) { return c.PutSingleObject("bkt", "o", r, "", sha, 10, {}).error(); }},
      {"chunked", kDefaultUploadMemoryBudget,
       [&](io::Reader& r) { return c.PutChunkedObject(Context::Background(), "bkt", "o", {}, r, 10, {}).error(); }},
      {"part", kDefaultUploadMemoryBudget,
       [&](io::Reader& r) { return c.PutObjectPart("bkt", "o", "up", r, 1, "", "", 10, {}).error(); }},
  };
  for (const auto& k : cases) {
    SetUploadMemoryBudget(k.budget);
    // Three bytes where every case declares ten.
    io::StringReader body("abc");
    Error err = k.upload(body);
    ErrorResponse e = ToErrorResponse(err);
    EXPECT_EQ(e.Code, "UnexpectedEOF") << k.name << ": " << err.Message();
    EXPECT_EQ(e.Message, "Data read \u20183\u2019 is not equal to the size \u201810\u2019 of the input Reader.")
        << k.name;
  }
  SetUploadMemoryBudget(kDefaultUploadMemoryBudget);
  // Nothing reached the server whole: no object was stored short.
  EXPECT_EQ(server.Requests(), 0);
  // A failed upload must also give back the memory it was granted, or later uploads would find
  // less of the budget.
  EXPECT_EQ(UploadMemoryInUse(), 0);
}

// The spill files in dir.
std::vector<std::string> spillFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Has to match the start of the names the client gives its spill files. If the two drift
    // apart, the checks for files left behind see nothing, and the count of one file during the
    // upload is what fails.
    if (e.path().filename().string().starts_with("single$-putobject-single")) out.push_back(e.path().string());
  }
  return out;
}

TEST(OperationsTest, UploadsPastTheMemoryBudgetSpillToPrivateFiles) {
  // The process id keeps test runs in parallel from seeing each other's files.
  const std::string dir = ::testing::TempDir() + "spill-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const char* oldTmp = std::getenv("TMPDIR");
  // The value is copied because the pointer from getenv may go stale once setenv runs; afterwards
  // oldTmp serves just to tell whether the variable was set.
  const std::string saved = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", dir.c_str(), 1);

  std::vector<std::string> seenFiles;
  std::filesystem::perms seenPerms{};
  std::string seenSha;
  FixtureServer server([&](const FixtureRequest& r) {
    // The handler runs while the upload is still waiting for its reply, which is the moment when a
    // spill file can be seen. The results are kept in the test's variables and checked after the
    // call.
    seenFiles = spillFiles(dir);
    if (!seenFiles.empty()) seenPerms = std::filesystem::status(seenFiles[0]).permissions();
    seenSha = r.Headers.at("x-amz-content-sha256");
    return FixtureReply{.Headers = {{"ETag", "\"e\""}}};
  });
  Client c = newClient(server);
  const std::string data(1000, 'd');
  // The body has 1000 bytes: the default budget holds it in memory, while 999 is one byte too
  // small and makes it spill.
  for (int64_t budget : {kDefaultUploadMemoryBudget, int64_t{999}}) {
    SetUploadMemoryBudget(budget);
    io::StringReader body(data);
    auto info = c.PutSingleObject("bkt", "o", body, "", "", 1000, {});
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(seenSha, sum256Hex(data));
    EXPECT_EQ(server.Seen().back().Body, data);
    if (budget < 1000) {
      ASSERT_EQ(seenFiles.size(), 1u);
      // Masked to the permission bits and compared for equality, so read and write for the owner
      // are required and any bit for group or others fails.
      EXPECT_EQ(seenPerms & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    } else {
      EXPECT_TRUE(seenFiles.empty());
    }
    EXPECT_TRUE(spillFiles(dir).empty()) << "spill file left behind";
  }
  // A failed upload removes its spill file too.
  io::StringReader shortBody("x");
  // The budget is still 999 from the last pass of the loop, so this declared size of 1000 spills
  // as well, with one byte to read.
  EXPECT_FALSE(c.PutSingleObject("bkt", "o", shortBody, "", "", 1000, {}));
  EXPECT_TRUE(spillFiles(dir).empty());

  SetUploadMemoryBudget(kDefaultUploadMemoryBudget);
  // A variable that was not set is unset again, which differs from setting it to an empty string.
  if (oldTmp) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::filesystem::remove_all(dir);
}

TEST(OperationsTest, MemoryGrantsShareOneBudget) {
  SetUploadMemoryBudget(100);
  {
    uploadMemoryGrant a(80);
    EXPECT_TRUE(a.Granted());
    // 80 + 30 would pass the budget of 100, so this is refused and takes nothing, which is why the
    // 20 after it still fits exactly.
    uploadMemoryGrant b(30);
    EXPECT_FALSE(b.Granted());
    uploadMemoryGrant d(20);
    EXPECT_TRUE(d.Granted());
    EXPECT_EQ(UploadMemoryInUse(), 100);
  }
  // The grants gave their shares back when the scope ended.
  EXPECT_EQ(UploadMemoryInUse(), 0);
  SetUploadMemoryBudget(kDefaultUploadMemoryBudget);
  // A single grant has a limit of its own: exactly kMaxSingleUploadBuffer passes, one byte more
  // does not, and a negative size is refused. Each temporary releases its grant at the end of its
  // statement.
  EXPECT_FALSE(uploadMemoryGrant(kMaxSingleUploadBuffer + 1).Granted());
  EXPECT_TRUE(uploadMemoryGrant(kMaxSingleUploadBuffer).Granted());
  EXPECT_FALSE(uploadMemoryGrant(-1).Granted());
}

TEST(OperationsTest, UploadHeadersAndOptions) {
  FixtureServer server([](const FixtureRequest&) { return FixtureReply{.Headers = {{"ETag", "\"e\""}}}; });
  Client c = newClient(server);
  // A plain metadata name gets the x-amz-meta- prefix, while a standard header name and a name
  // that already has the prefix go out as they are. The raw content type replaces the one in
  // ContentType.
  PutObjectOptions opts{.UserMetadata = {{"color", "red"}, {"Content-Disposition", "inline"}, {"x-amz-meta-k", "v"}},
                        .ContentType = "text/plain",
                        .RawHeaders = {{"content-type", "image/png"}}};
  io::StringReader body("data");
  ASSERT_TRUE(c.PutSingleObject("bkt", "o", body, "", "", 4, opts));
  // The fixture records header names in lower case, so lookups have to use that form.
  auto h = server.Seen().back().Headers;
  EXPECT_EQ(h["x-amz-meta-color"], "red");
  EXPECT_EQ(h["content-disposition"], "inline");
  EXPECT_EQ(h["x-amz-meta-k"], "v");
  EXPECT_EQ(h["content-type"], "image/png");

  io::StringReader chunked("data");
  ASSERT_TRUE(c.PutChunkedObject(Context::Background(), "bkt", "o", {}, chunked, 4, opts));
  // The same options go through the chunked upload, which sends no content type, neither the set
  // one nor the raw one.
  EXPECT_FALSE(server.Seen().back().Headers.contains("content-type"));

  io::StringReader none("");
  // The options are reused with an id that is not a UUID, which must fail the upload as an invalid
  // argument.
  opts.ReplicationVersionID = "not-a-uuid";
  EXPECT_EQ(ToErrorResponse(c.PutSingleObject("bkt", "o", none, "", "", 0, opts).error()).Code, "InvalidArgument");

  // Names that steer the server's encryption are refused as user metadata; the message begins with
  // the offending name, or the offending value in the later check.
  EXPECT_EQ((PutObjectOptions{.UserMetadata = {{"X-Amz-Server-Side-Encryption", "x"}}}.validate().Message()),
            "X-Amz-Server-Side-Encryption unsupported user defined metadata name");
  EXPECT_EQ(PutObjectOptions{.Mode = "governance"}.validate().Message(), "governance unsupported retention mode");
  EXPECT_EQ((PutObjectOptions{.UserMetadata = {{"k", "a\x01"}}}.validate().Message()),
            "a\x01 unsupported user defined metadata value");
  // UTF-8 letters and a tab are accepted in a value, unlike the control character above; a false
  // Error means valid.
  EXPECT_FALSE((PutObjectOptions{.UserMetadata = {{"k", "caf\xc3\xa9\t"}}, .LegalHold = "ON"}.validate()));
}

TEST(OperationsTest, HeadObjectReportsTheHeadersOfItsOwnReply) {
  FixtureServer server([](const FixtureRequest& r) {
    const std::string path = pathOf(r);
    if (path == "/bkt/typed") {
      // The type is padded with spaces, and the client must trim them.
      return FixtureReply{
          .Headers = {{"Content-Type", " text/plain "}, {"Last-Modified", kDate}, {"Content-Length", "0"}}};
    }
    if (path == "/bkt/untyped") return FixtureReply{.Headers = {{"Last-Modified", kDate}, {"Content-Length", "0"}}};
    // Any other path is a deleted object: a 404 whose headers still tell about the delete marker
    // and its version.
    return FixtureReply{.Status = 404, .Headers = {{"X-Amz-Delete-Marker", "true"}, {"X-Amz-Version-Id", "v7"}}};
  });
  Client c = newClient(server);
  c.ResetRawHeaders();
  EXPECT_EQ(c.HeadObject(Context::Background(), "bkt", "typed")->ContentType, "text/plain");
  // HeadObject reports what the reply said, so no type gives an empty string; StatObject fills in
  // the default instead.
  EXPECT_EQ(c.HeadObject(Context::Background(), "bkt", "untyped")->ContentType, "");
  EXPECT_EQ(c.StatObject(Context::Background(), "bkt", "untyped", {})->ContentType, "application/octet-stream");

  auto gone = c.HeadObject(Context::Background(), "bkt", "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(ToErrorResponse(gone.error()).Code, "NoSuchKey");
  // The error keeps the object information read from the failed reply, so callers can tell a
  // delete marker from a key that was not there at all.
  const ObjectInfo* info = FailedHeadInfo(gone.error());
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->IsDeleteMarker);
  EXPECT_EQ(info->VersionID, "v7");
}

// Serves pages from a script by request number; records the queries.
struct pagedServer {
  // Must hold at least one page, since the index in the handler is computed from its size.
  std::vector<std::string> pages;
  std::vector<std::string> queries;
  std::mutex mu;
  // Declared last because its handler uses the members above: they exist before the server starts
  // and outlive it when the struct is destroyed.
  FixtureServer server{[this](const FixtureRequest& r) {
    std::lock_guard lock(mu);
    queries.push_back(queryOf(r));
    // The query was just added, so the size is the request's number from 1. Beyond the script the
    // last page repeats: with two pages, request 3 gives min(3, 2) - 1 = 1.
    return xml(pages[std::min(queries.size(), pages.size()) - 1]);
  }};
};

// Collects items until the queue is closed. A producer that does not close its queue would hang
// the test here, so returning at all is part of what is checked.
template <class T>
std::vector<T> drainQueue(Queue<T> q) {
  std::vector<T> out;
  while (auto item = q->Recv()) out.push_back(std::move(*item));
  return out;
}

TEST(OperationsTest, TruncatedPagesWithNoWayForwardEndTheListing) {
  struct Case {
    std::string name;
    std::string page;
    ListObjectsOptions opts;
    // Number of requests expected before the listing gives up.
    size_t queries = 1;
  };
  // Each page claims that more follows but offers no new position. In the repeated-token case the
  // first request has no token and receives "t"; the second sends "t" and gets it back, so that
  // case takes two requests.
  const Case cases[] = {
      {"v1 without marker or keys",
       "<ListBucketResult><IsTruncated>true</IsTruncated><CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>"
       "</ListBucketResult>",
       {.UseV1 = true}},
      {"v2 without token", "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>", {}},
      {"v2 with the token it was asked with",
       "<ListBucketResult><IsTruncated>true</IsTruncated><ContinuationToken>t</ContinuationToken>"
       "<NextContinuationToken>t</NextContinuationToken></ListBucketResult>",
       {},
       2},
      {"versions without markers",
       "<ListVersionsResult><IsTruncated>true</IsTruncated></ListVersionsResult>",
       {.WithVersions = true}},
  };
  for (const auto& k : cases) {
    pagedServer s{.pages = {k.page}};
    Client c = newClient(s.server);
    auto items = drainQueue(c.ListObjects(Context::Background(), "bkt", k.opts));
    ASSERT_FALSE(items.empty()) << k.name;
    // The dead end is reported as the last item. Ending silently would pass off a partial listing
    // as complete, and going on would fetch the same page forever, since pagedServer repeats it.
    EXPECT_EQ(ToErrorResponse(items.back().Err).Code, "NotImplemented") << k.name;
    EXPECT_EQ(s.queries.size(), k.queries) << k.name;
  }

  pagedServer s{.pages = {"<ListMultipartUploadsResult><IsTruncated>true</IsTruncated>"
                          "<Upload><Key>k</Key><UploadId>u</UploadId></Upload></ListMultipartUploadsResult>"}};
  Client c = newClient(s.server);
  auto uploads = drainQueue(c.ListIncompleteUploads(Context::Background(), "bkt", "", true));
  // The upload on the page is still delivered, and the error follows it.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].UploadID, "u");
  EXPECT_EQ(ToErrorResponse(uploads[1].Err).Code, "NotImplemented");
  EXPECT_EQ(s.queries.size(), 1u);
}

TEST(OperationsTest, ListingPagesAndNames) {
  pagedServer v1{.pages = {"<ListBucketResult><IsTruncated>true</IsTruncated><EncodingType>url</EncodingType>"
                           "<Contents><Key>a%2Fb+c</Key><ETag>\"e\"</ETag><Size>3</Size>"
                           "<LastModified>2006-01-02T15:04:05.000Z</LastModified></Contents></ListBucketResult>",
                           "<ListBucketResult><Contents><Key>d%2F</Key></Contents></ListBucketResult>"}};
  Client c = newClient(v1.server);
  auto items = drainQueue(c.ListObjects(Context::Background(), "bkt", {.Recursive = true, .UseV1 = true}));
  ASSERT_EQ(items.size(), 2u);
  // The first page declares URL encoding, under which %2F is a slash and a plus is a space.
  EXPECT_EQ(items[0].Key, "a/b c");
  EXPECT_EQ(items[0].ETag, "\"e\"");  // version 1 leaves ETags as listed
  // The seconds since 1970 for 2006-01-02 15:04:05 UTC.
  EXPECT_EQ(items[0].LastModified, Time(std::chrono::seconds(1136214245)));
  EXPECT_EQ(items[1].Key, "d%2F");  // no encoding type: as sent
  ASSERT_EQ(v1.queries.size(), 2u);
  // The page names no next marker, so the client continues from its last key, decoded first and
  // then escaped for the query with the space as %20.
  EXPECT_NE(v1.queries[1].find("marker=a%2Fb%20c"), std::string::npos) << v1.queries[1];
  // A recursive listing sends the delimiter empty; the '&' makes sure that nothing follows the
  // equals sign.
  EXPECT_NE(v1.queries[0].find("delimiter=&"), std::string::npos) << v1.queries[0];

  pagedServer bad{.pages = {"<ListBucketResult><EncodingType>url</EncodingType><Contents><Key>%zz</Key></Contents>"
                            "</ListBucketResult>"}};
  Client cb = newClient(bad.server);
  // "%zz" is not a valid escape, so the page as a whole fails instead of returning a wrong key.
  EXPECT_FALSE(cb.ListPaginatedObjectsV1(Context::Background(), "bkt", "", "", "", 0));

  pagedServer versions{
      .pages = {"<ListVersionsResult><IsTruncated>true</IsTruncated><NextKeyMarker>k</NextKeyMarker>"
                "<NextVersionIdMarker>v2</NextVersionIdMarker><Version><Key>k</Key><VersionId>v1</VersionId>"
                "<ETag>\"e1\"</ETag><IsLatest>true</IsLatest></Version><DeleteMarker><Key>k</Key>"
                "<VersionId>v2</VersionId></DeleteMarker></ListVersionsResult>",
                "<ListVersionsResult><Version><Key>l</Key></Version><Surprise/></ListVersionsResult>"}};
  Client cv = newClient(versions.server);
  auto vitems = drainQueue(cv.ListObjects(Context::Background(), "bkt", {.WithVersions = true}));
  // Two entries from the first page and one error. The second page holds an unknown element, so
  // its version "l" is not delivered either.
  ASSERT_EQ(vitems.size(), 3u);
  // Version listings strip the quotes from ETags, unlike the version 1 listing above.
  EXPECT_EQ(vitems[0].ETag, "e1");
  EXPECT_TRUE(vitems[0].IsLatest);
  EXPECT_TRUE(vitems[1].IsDeleteMarker);
  EXPECT_EQ(vitems[2].Err.Message(), "unrecognized option:Surprise");
  EXPECT_NE(versions.queries[1].find("key-marker=k"), std::string::npos);
  // Both markers have to be sent; the key alone would not say where to go on among its versions.
  EXPECT_NE(versions.queries[1].find("version-id-marker=v2"), std::string::npos);
}

TEST(OperationsTest, CancellingAListingClosesItsQueue) {
  pagedServer s{.pages = {"<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t"
                          "</NextContinuationToken><Contents><Key>a</Key></Contents><Contents><Key>b</Key></Contents>"
                          "<Contents><Key>c</Key></Contents></ListBucketResult>"}};
  Client c = newClient(s.server);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto q = c.ListObjects(ctx, "bkt", {});
  // One item is taken first, so the cancel comes while the listing is under way.
  ASSERT_EQ(q->Recv()->Key, "a");
  cancel();
  std::vector<ObjectInfo> rest = drainQueue(q);
  for (const auto& i : rest) EXPECT_FALSE(i.Err) << i.Err.Message();
  // At most "b" and "c" of the page may still arrive, none of them as an error, and the drain ends
  // because the queue is closed.
  EXPECT_LE(rest.size(), 2u);
}

TEST(OperationsTest, RemovalInBatchesReportsEachFailure) {
  std::mutex mu;
  std::vector<size_t> batchSizes;
  std::vector<std::string> deletes;
  FixtureServer server([&](const FixtureRequest& r) {
    std::lock_guard lock(mu);
    // A single DELETE is how the client removes a key that it cannot put in a batch; it is refused
    // here so that a report must come of it.
    if (r.Method == "DELETE") {
      deletes.push_back(pathOf(r));
      return FixtureReply{.Status = 403};
    }
    size_t n = 0;
    // Counts the objects in the batch by their opening tags; at + 1 moves the search past the tag
    // just found.
    for (size_t at = r.Body.find("<Object>"); at != std::string::npos; at = r.Body.find("<Object>", at + 1)) ++n;
    batchSizes.push_back(n);
    // The size was added just above, so this picks the second batch and refuses it whole.
    if (batchSizes.size() == 2) {
      return FixtureReply{.Status = 403, .Body = "<Error><Code>AccessDenied</Code><Message>no</Message></Error>"};
    }
    // Every key ending in 7 of this batch failed.
    std::string result = "<DeleteResult>";
    static const std::regex key("<Key>([^<]*7)</Key>");
    for (std::sregex_iterator it(r.Body.begin(), r.Body.end(), key), end; it != end; ++it) {
      result +=
          fmt::format("<Error><Key>{}</Key><Code>InternalError</Code><Message>m</Message></Error>", (*it)[1].str());
    }
    // The result also lists a key as deleted, which must not turn into a report.
    return xml(result + "<Deleted><Key>x</Key></Deleted></DeleteResult>");
  });
  Client c = newClient(server);
  // Room for all 2501 objects, because they are sent before anything reads from the channel; a
  // smaller one would block this thread.
  auto objects = std::make_shared<vorerero::Chan<ObjectInfo>>(2600);
  for (int i = 0; i < 2500; ++i) {
    ObjectInfo o;
    o.Key = fmt::format("k{:04}", i);
    if (i == 1) o.VersionID = "v1";
    ASSERT_FALSE(objects->Send(std::move(o)));
  }
  ObjectInfo bad;
  // XML 1.0 has no way to write the character 0x01, so this key cannot be part of a batch.
  bad.Key = "bad\x01key";
  ASSERT_FALSE(objects->Send(std::move(bad)));
  objects->Close();

  auto reports = drainQueue(c.RemoveObjects(Context::Background(), "bkt", objects, {}));
  // The 2500 ordinary keys fill two batches of 1000 and one of 500; the bad key is not counted in
  // them.
  EXPECT_EQ(batchSizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(deletes, (std::vector<std::string>{"/bkt/bad%01key"}));
  EXPECT_NE(server.Seen()[0].Body.find("<Key>k0001</Key><VersionId>v1</VersionId>"), std::string::npos);

  std::vector<std::string> failedKeys;
  int batchReports = 0;
  for (const auto& r : reports) {
    // A report without a name concerns a batch as a whole, not one of its objects.
    if (r.ObjectName.empty()) {
      ++batchReports;
    } else if (r.ObjectName != "bad\x01key") {
      EXPECT_EQ(ToErrorResponse(r.Err).Code, "InternalError");
      failedKeys.push_back(r.ObjectName);
    }
  }
  // Keys ending in 7 of batches 1 and 3 (100 and 50); batch 2 failed as a
  // whole (its access-denied reply, then the reply that cannot be decoded).
  EXPECT_EQ(failedKeys.size(), 150u);
  EXPECT_EQ(batchReports, 2);
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const RemoveObjectError& r) {
    // The refused DELETE had no error document, so the code has to come from its status of 403.
    return r.ObjectName == "bad\x01key" && ToErrorResponse(r.Err).Code == "AccessDenied";
  }));

  // A bad bucket name gives one report and then the end of the queue, with no objects needed.
  auto invalid = drainQueue(c.RemoveObjects(Context::Background(), "b!", objects, {}));
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_TRUE(invalid[0].Err);
}

// Serves one object with ranges and an ETag that the test can change.
struct objectServer {
  std::string data = "0123456789";
  std::string etag = "e1";
  std::mutex mu;
  std::vector<FixtureRequest> seen;
  // The ETag is compared on each request, so changing etag between two calls makes a reader that
  // sends If-Match fail with 412. Requests are recorded before that check, so refused ones show up
  // in seen too.
  FixtureServer server{[this](const FixtureRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    auto h = r.Headers;
    if (h.contains("if-match") && h["if-match"] != "\"" + etag + "\"") return FixtureReply{.Status = 412};
    std::vector<std::pair<std::string, std::string>> headers = {{"ETag", "\"" + etag + "\""}, {"Last-Modified", kDate}};
    if (r.Method == "HEAD") {
      // Gives the length the object would have, though the HEAD reply itself has no body.
      headers.emplace_back("Content-Length", std::to_string(data.size()));
      return FixtureReply{.Headers = headers};
    }
    if (!h.contains("range")) return FixtureReply{.Headers = headers, .Body = data};
    std::smatch m;
    std::string range = h["range"];
    // Understands a start with an optional end and answers 416 to other forms, including a range
    // counted from the end.
    if (!std::regex_match(range, m, std::regex("bytes=(\\d+)-(\\d*)"))) return FixtureReply{.Status = 416};
    size_t from = std::stoul(m[1]);
    // The end is inclusive and held to the last byte; an open range runs to it. "bytes=6-" on the
    // ten bytes gives 6 to 9, so four bytes.
    size_t to = m[2].length() ? std::min(std::stoul(m[2]), data.size() - 1) : data.size() - 1;
    headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, to, data.size()));
    return FixtureReply{.Status = 206, .Headers = headers, .Body = data.substr(from, to - from + 1)};
  }};
};

TEST(OperationsTest, ObjectReaderReadsSeeksAndNoticesChanges) {
  objectServer s;
  Client c = newClient(s.server);
  // Opening sends nothing; the first read makes the request, which the next check relies on.
  auto obj = *c.GetObject(Context::Background(), "bkt", "o", {});
  EXPECT_TRUE(s.seen.empty()) << "no request before the first use";
  char buf[4];
  EXPECT_EQ(*obj->Read(buf), 4u);
  EXPECT_EQ(*obj->Read(buf), 4u);
  // Ten bytes through a buffer of four come as 4, 4, 2 and then 0 for the end.
  EXPECT_EQ(*obj->Read(buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
  EXPECT_EQ(*obj->Read(buf), 0u);
  EXPECT_EQ(s.seen.size(), 1u) << "sequential reads share one reply";

  // The size itself is a valid position, but one past it is the end of file. A target before the
  // start is an error of another kind, as with -11 from the end, which would be -1.
  EXPECT_EQ(*obj->Seek(10, 0), 10);
  EXPECT_EQ(obj->Seek(11, 0).error(), ErrEOF);
  EXPECT_EQ(obj->Seek(-1, 0).error().Message(), "Negative position not allowed for 0");
  EXPECT_EQ(obj->Seek(1, 2).error(), ErrEOF);
  EXPECT_EQ(obj->Seek(-11, 2).error().Message(), "Seeking at negative offset not allowed for 2");
  EXPECT_EQ(obj->Seek(0, 3).error().Message(), "Invalid whence 3");
  EXPECT_EQ(*obj->Seek(-4, 2), 6);
  EXPECT_EQ(*obj->Read(buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  // The seek broke the sequence, so a new request is sent with an open range from the new
  // position, tied by If-Match to the ETag of the first reply.
  EXPECT_EQ(s.seen.back().Headers["range"], "bytes=6-");
  EXPECT_EQ(s.seen.back().Headers["if-match"], "\"e1\"");
  EXPECT_EQ(*obj->ReadAt(std::span<char>(buf, 3), 2), 3u);
  EXPECT_EQ(std::string(buf, 3), "234");
  // A read at an offset knows its length, so three bytes from 2 are asked for as the closed range
  // 2 to 4.
  EXPECT_EQ(s.seen.back().Headers["range"], "bytes=2-4");
  EXPECT_EQ(*obj->ReadAt(buf, 10), 0u);
  EXPECT_EQ(obj->Stat()->Size, 10);

  // The object changes: the next new reply is refused.
  s.etag = "e2";
  // The seek itself succeeds; the change comes to light with the request that the read sends.
  EXPECT_EQ(*obj->Seek(0, 0), 0);
  auto changed = obj->Read(buf);
  ASSERT_FALSE(changed);
  EXPECT_EQ(ToErrorResponse(changed.error()).Code, "PreconditionFailed");
  EXPECT_EQ(obj->Read(buf).error(), changed.error()) << "a failure is final";

  // Closing works once, even after a failure; a second close and other uses then give the error
  // below.
  EXPECT_FALSE(obj->Close());
  const std::string closed = "Object is already closed. Bad file descriptor.";
  EXPECT_EQ(obj->Close().Message(), closed);
  EXPECT_EQ(obj->Stat().error().Message(), closed);

  // Snowball devices get no If-Match.
  c.bucketLocCache().Set("bkt", "snowball");
  auto snow = *c.GetObject(Context::Background(), "bkt", "o", {});
  EXPECT_EQ(*snow->Read(buf), 4u);
  s.etag = "e3";
  EXPECT_EQ(*snow->Seek(8, 0), 8);
  // The ETag changed again between the two reads, yet this one succeeds, because no condition was
  // sent with it.
  EXPECT_EQ(*snow->Read(buf), 2u);
  EXPECT_FALSE(s.seen.back().Headers.contains("if-match"));
  EXPECT_FALSE(snow->Close());
}

TEST(OperationsTest, RangedGetsKnowTheWholeSize) {
  objectServer s;
  Client c = newClient(s.server);
  GetObjectOptions o;
  ASSERT_FALSE(o.SetRange(2, 5));
  auto reply = c.GetObjectWithRange("bkt", "o", o);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Info.Size, 4);
  // The total comes from the part of Content-Range behind the slash: "bytes 2-5/10" gives 10,
  // while the body has 4 bytes.
  EXPECT_EQ(reply->Info.TotalSize, 10);
  EXPECT_EQ(*io::ReadAll(*reply->Body), "2345");
  (void)reply->Body->Close();
}

TEST(OperationsTest, MultipartFaults) {
  FixtureServer server([](const FixtureRequest& r) {
    if (r.Method == "DELETE") {
      // A 404 without an error document, so the request ids can be learned just from the headers.
      return FixtureReply{.Status = 404, .Headers = {{"X-Amz-Request-Id", "rid"}, {"X-Amz-Id-2", "hid"}}};
    }
    if (queryOf(r).find("uploadId=weird") != std::string::npos) {
      // Completion may fail after the 200 has been sent, so the client has to look into the body
      // before it reports success.
      return xml("<Error><Code>InternalError</Code><Message>inside a 200</Message></Error>");
    }
    return xml("<CompleteMultipartUploadResult><Key>o</Key></CompleteMultipartUploadResult>");
  });
  Client c = newClient(server);

  // The parts are out of order on purpose: the checks below expect them in the body as given, and
  // with the quotes of "b" escaped.
  auto weird = c.CompleteMultipartUpload("bkt", "o", "weird", {.Parts = {{3, "c"}, {1, "a"}, {2, "\"b\""}}});
  ASSERT_FALSE(weird);
  ErrorResponse e = ToErrorResponse(weird.error());
  EXPECT_EQ(e.Code, "InternalError");
  EXPECT_EQ(e.Message, "inside a 200");
  // The error came inside a 200 reply, so there is no failing status to report.
  EXPECT_EQ(e.StatusCode, 0);
  EXPECT_NE(server.Seen().back().Body.find("<PartNumber>3</PartNumber><ETag>c</ETag></Part><Part xmlns="),
            std::string::npos);
  EXPECT_NE(server.Seen().back().Body.find("<ETag>&#34;b&#34;</ETag>"), std::string::npos);
  // This result carries nothing but a Key, and the client does not take it for a finished upload.
  EXPECT_EQ(c.CompleteMultipartUpload("bkt", "o", "u", {}).error().Message(),
            "expected element type <Error> but have <CompleteMultipartUploadResult>");

  ErrorResponse abort = ToErrorResponse(c.AbortMultipartUpload("bkt", "o", "u"));
  EXPECT_EQ(abort.Code, "NoSuchUpload");
  EXPECT_EQ(abort.RequestID, "rid");
  EXPECT_EQ(abort.HostID, "hid");

  struct Case {
    std::string bucket;
    int64_t part, size;
    std::string upload, code;
  };
  const int before = server.Requests();
  // One fault per row, except for the third, with part number 0 and no upload id, and the last,
  // where the name check must win over the other faults. The size limit is tested at one byte
  // above it.
  const Case cases[] = {
      {"bkt", 1, kMaxPartSize + 1, "u", "EntityTooLarge"},
      {"bkt", 1, -1, "u", "EntityTooSmall"},
      {"bkt", 0, 1, "", "InvalidArgument"},
      {"bkt", 1, 1, "", "InvalidArgument"},
      {"!", 0, -1, "", ""},  // the name check's own error comes first
  };
  for (const auto& k : cases) {
    io::StringReader body("x");
    auto r = c.PutObjectPart(k.bucket, "o", k.upload, body, k.part, "", "", k.size, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(ToErrorResponse(r.error()).Code, k.code) << k.part << " " << k.size;
    if (k.code.empty()) {
      // The name check's error has no S3 code, so it is recognized by its text.
      EXPECT_NE(r.error().Message().find("Bucket name"), std::string::npos) << r.error().Message();
    }
  }
  io::StringReader body("x");
  EXPECT_EQ(c.PutObjectPart("bkt", "o", "", body, 0, "", "", 1, {}).error().Message(),
            "Part number cannot be negative or equal to zero.");
  // The bad arguments were turned down before anything was sent.
  EXPECT_EQ(server.Requests(), before);
}

TEST(OperationsTest, BucketCreationAndRawRequests) {
  std::atomic<int> puts{0};
  FixtureServer server([&](const FixtureRequest& r) {
    // The && leaves the counter alone for other methods, so just the first PUT since the counter
    // was zero is refused, and the refusal names the region to use.
    if (r.Method == "PUT" && puts++ == 0) {
      return FixtureReply{.Status = 400,
                          .Body =
                              "<Error><Code>AuthorizationHeaderMalformed</Code><Region>eu-central-1</Region>"
                              "</Error>"};
    }
    if (r.Method == "GET" && pathOf(r) == "/bkt/missing") return FixtureReply{.Status = 404};
    if (r.Method == "GET") return FixtureReply{.Status = 206, .Body = "part"};
    return FixtureReply{};
  });
  Client c = newClient(server);
  ASSERT_FALSE(c.MakeBucket(Context::Background(), "made", {}));
  // The refused request and one repeat in the region that the reply named. The first has no body,
  // as for the default region; the second names eu-central-1, which is then cached.
  ASSERT_EQ(server.Requests(), 2);
  EXPECT_TRUE(server.Seen()[0].Body.empty());
  EXPECT_NE(server.Seen()[1].Body.find("<LocationConstraint>eu-central-1</LocationConstraint>"), std::string::npos);
  EXPECT_EQ(c.bucketLocCache().Get("made").first, "eu-central-1");

  // Setting the counter back makes the next PUT fail as well. This time the caller chose the
  // region, so the error is returned without a repeat, and the total rises by one to 3.
  puts = 0;
  EXPECT_EQ(ToErrorResponse(c.MakeBucket(Context::Background(), "other", {.Region = "eu-west-1"})).Code,
            "AuthorizationHeaderMalformed");
  EXPECT_EQ(server.Requests(), 3);

  auto req = c.NewRequest(Context::Background(), "GET", {.BucketName = "bkt", .ObjectName = "missing"});
  ASSERT_TRUE(req);
  auto missing = c.Do(*req, "bkt", "missing");
  ASSERT_FALSE(missing);
  // The 404 had no body, so the code is derived from the status and from the request naming an
  // object.
  EXPECT_EQ(ToErrorResponse(missing.error()).Code, "NoSuchKey");
  auto partReq = c.NewRequest(Context::Background(), "GET", {.BucketName = "bkt", .ObjectName = "x"});
  auto part = c.Do(*partReq, "bkt", "x");
  // A raw request accepts a 206 as a success.
  ASSERT_TRUE(part);
  EXPECT_EQ(*io::ReadAll(*part->Body), "part");
}

// A reply that ends before its declared length is a failed read, never the
// end of the object.
TEST(OperationsTest, ReaderFailsOnAReplyCutShort) {
  FixtureServer server([](const FixtureRequest&) {
    // Ten bytes of body, of which four arrive.
    return FixtureReply{.Headers = {{"Last-Modified", kDate}}, .Body = "0123456789", .StallAfter = 4};
  });
  server.Release();
  Client c = newClient(server);
  // With a buffer of 4 the first read is filled exactly and the failure must come from the next;
  // with 64 the first read is already short.
  for (size_t bufSize : {size_t{4}, size_t{64}}) {
    auto obj = *c.GetObject(Context::Background(), "bkt", "o", {});
    std::vector<char> buf(bufSize);
    std::string got;
    Error failed;
    // A bounded loop, so a reader that goes on returning data without an end or an error fails the
    // test instead of hanging it.
    for (int i = 0; i < 10; ++i) {
      auto n = obj->Read(buf);
      if (!n) {
        failed = n.error();
        break;
      }
      // A clean end leaves failed empty, which the assertion after the loop then reports.
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, "0123") << bufSize;
    ASSERT_TRUE(failed) << bufSize << ": a cut reply read as the whole object";
    EXPECT_TRUE(vorerero::errors::Is(failed, io::ErrUnexpectedEOF)) << failed.Message();
    EXPECT_EQ(obj->Read(buf).error(), failed) << "the failure is final";
    EXPECT_FALSE(obj->Close());
  }
}

TEST(OperationsTest, CopyRepliesAreChecked) {
  // Captured by reference, so setting it between calls changes the next reply.
  std::string body;
  FixtureServer server([&](const FixtureRequest&) {
    return FixtureReply{.Headers = {{"ETag", "\"ce\""}}, .Body = body};
  });
  Client c = newClient(server);
  body = "<CopyObjectResult><ETag>\"other\"</ETag></CopyObjectResult>";
  auto copied = c.CopyObjectWithMetadata("bkt", "dst", "/bkt/src");
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(copied->ETag, "ce");  // the header's, not the body's
  EXPECT_EQ(server.Seen().back().Headers["x-amz-copy-source"], "/bkt/src");

  // A copy that fails while it runs is answered 200 with an error document.
  body = "<Error><Code>InternalError</Code><Message>copy failed</Message></Error>";
  auto failed = c.CopyObjectWithMetadata("bkt", "dst", "/bkt/src");
  ASSERT_FALSE(failed) << "a failed copy reported as done";
  EXPECT_EQ(ToErrorResponse(failed.error()).Code, "InternalError");
  EXPECT_EQ(ToErrorResponse(failed.error()).Message, "copy failed");

  body = "not xml";
  // The ETag header is present here too, but a body that cannot be parsed must not count as a
  // copy.
  EXPECT_FALSE(c.CopyObjectWithMetadata("bkt", "dst", "/bkt/src"));
}

// A key that cannot travel in the XML body is removed on its own, and only
// the version asked for: without its version id the DELETE would hide the
// current object instead.
TEST(OperationsTest, RemovalOfAKeyOutsideXMLKeepsItsVersion) {
  FixtureServer server([](const FixtureRequest&) { return FixtureReply{.Status = 204}; });
  Client c = newClient(server);
  auto objects = std::make_shared<vorerero::Chan<ObjectInfo>>(1);
  ObjectInfo o;
  o.Key = "bad\x01key";
  o.VersionID = "v7";
  ASSERT_FALSE(objects->Send(std::move(o)));
  objects->Close();
  // An empty result means that nothing failed. The bypass option has to reach the single DELETE as
  // it would a batch.
  EXPECT_TRUE(drainQueue(c.RemoveObjects(Context::Background(), "bkt", objects, {.GovernanceBypass = true})).empty());
  ASSERT_EQ(server.Seen().size(), 1u);
  const FixtureRequest r = server.Seen()[0];
  EXPECT_EQ(r.Method, "DELETE");
  EXPECT_EQ(r.Target, "/bkt/bad%01key?versionId=v7");
  EXPECT_EQ(r.Headers.at("x-amz-bypass-governance-retention"), "true");
}

// The threads of listings and removals, and object readers, send with the
// caller's raw request headers but keep their replies' headers to
// themselves: they never write the caller's record while the caller may be
// using its client on another thread.
TEST(OperationsTest, TasksLeaveTheCallersHeaderRecordsAlone) {
  FixtureServer server([](const FixtureRequest& r) {
    // Picks an empty result by the kind of request: a POST is a batch removal, "uploads" in the
    // query an upload listing, and the rest object listings. The path of "o" is handled after this
    // for the reader.
    FixtureReply reply = xml(r.Method == "POST"                                ? "<DeleteResult/>"
                             : queryOf(r).find("uploads") != std::string::npos ? "<ListMultipartUploadsResult/>"
                                                                               : "<ListBucketResult/>");
    if (r.Method == "GET" && pathOf(r) == "/bkt/o")
      reply = FixtureReply{.Headers = {{"Last-Modified", kDate}}, .Body = "data"};
    // Marks every reply, so a task that wrote its reply's headers into the caller's record would
    // leave this name there.
    reply.Headers.emplace_back("X-Task-Reply", "1");
    return reply;
  });
  Client c = newClient(server);
  const std::pair<std::string, std::function<void()>> tasks[] = {
      {"listing", [&] { drainQueue(c.ListObjects(Context::Background(), "bkt", {})); }},
      {"upload listing", [&] { drainQueue(c.ListIncompleteUploads(Context::Background(), "bkt", "", true)); }},
      {"removal",
       [&] {
         auto objects = std::make_shared<vorerero::Chan<ObjectInfo>>(1);
         ObjectInfo o;
         o.Key = "k";
         ASSERT_FALSE(objects->Send(std::move(o)));
         objects->Close();
         drainQueue(c.RemoveObjects(Context::Background(), "bkt", objects, {}));
       }},
      {"reader",
       [&] {
         auto obj = *c.GetObject(Context::Background(), "bkt", "o", {});
         EXPECT_EQ(*io::ReadAll(*obj), "data");
         EXPECT_FALSE(obj->Close());
       }},
  };
  for (const auto& [name, run] : tasks) {
    // Clears the record for each task, so that one task's outcome cannot show up in the check of
    // the next.
    c.ResetRawHeaders();
    c.SetRawRequestHeaders({{"X-Caller", {"yes"}}});
    const int before = server.Requests();
    run();
    // Needed before looking at the last request, which would otherwise be the one from the
    // previous task.
    ASSERT_GT(server.Requests(), before) << name;
    EXPECT_EQ(server.Seen().back().Headers["x-caller"], "yes") << name;
    EXPECT_EQ(http::HeaderValues(c.GetRawResponseHeaders(), "X-Task-Reply"), nullptr) << name;
  }
}

// Every row of an upload's headers, on its own and beside the others.
TEST(OperationsTest, UploadHeaderRows) {
  using namespace std::chrono;
  // The 890 milliseconds are there to be dropped: the headers expect the time to end in 07Z.
  const Time when = sys_days(2024y / 3 / 4) + hours(5) + minutes(6) + seconds(7) + milliseconds(890);
  // Customer keys for AES-256 have 32 bytes.
  const std::string key(32, 'k');
  auto ssec = encrypt::NewSSEC(key);
  ASSERT_TRUE(ssec);
  struct Case {
    std::string name;
    PutObjectOptions opts;
    std::map<std::string, std::string> want;  // canonical name -> value
  };
  // Tags go out sorted by key and escaped, so "a" comes before "k 1" although it is listed second.
  // In the last row the metadata entry for the storage class wins over the StorageClass field.
  const Case cases[] = {
      {"object lock",
       {.Mode = "GOVERNANCE", .RetainUntilDate = when, .LegalHold = "ON"},
       {{"X-Amz-Object-Lock-Mode", "GOVERNANCE"},
        {"X-Amz-Object-Lock-Retain-Until-Date", "2024-03-04T05:06:07Z"},
        {"X-Amz-Object-Lock-Legal-Hold", "ON"}}},
      {"customer key",
       {.ServerSideEncryption = *ssec},
       {{"X-Amz-Server-Side-Encryption-Customer-Algorithm", "AES256"},
        {"X-Amz-Server-Side-Encryption-Customer-Key", vorerero::encoding::Base64Encode(key)},
        {"X-Amz-Server-Side-Encryption-Customer-Key-Md5", sumMD5Base64(key)}}},
      {"replication",
       {.ReplicationETag = "src-etag", .ReplicationStatus = {"REPLICA"}, .ReplicationMTime = when},
       {{"X-Amz-Replication-Status", "REPLICA"},
        {"X-Dezod-Source-Mtime", "2024-03-04T05:06:07Z"},
        {"X-Dezod-Source-Etag", "src-etag"}}},
      {"content and class",
       {.UserTags = {{"k 1", "v/1"}, {"a", "b"}},
        .ContentEncoding = "gzip",
        .ContentLanguage = "de",
        .CacheControl = "no-cache",
        .StorageClass = "STANDARD_IA",
        .WebsiteRedirectLocation = "/else"},
       {{"Content-Encoding", "gzip"},
        {"Content-Language", "de"},
        {"Cache-Control", "no-cache"},
        {"X-Amz-Storage-Class", "STANDARD_IA"},
        {"X-Amz-Website-Redirect-Location", "/else"},
        {"X-Amz-Tagging", "a=b&k%201=v%2F1"}}},
      {"metadata under its own name",
       {.UserMetadata = {{"x-amz-storage-class", "GLACIER"}, {"x-amz-acl", "private"}}, .StorageClass = "STANDARD"},
       {{"X-Amz-Storage-Class", "GLACIER"}, {"X-Amz-Acl", "private"}}},
  };
  for (const auto& k : cases) {
    http::Header h = k.opts.Header();
    EXPECT_EQ(http::HeaderGet(h, "Content-Type"), "application/octet-stream") << k.name;
    for (const auto& [name, value] : k.want) {
      const auto* got = http::HeaderValues(h, name);
      ASSERT_NE(got, nullptr) << k.name << ": " << name;
      // Compares the whole list of values, so a header set twice fails too.
      EXPECT_EQ(*got, std::vector<std::string>{value}) << k.name << ": " << name;
    }
    // The extra one is the default content type checked above; together with the loop this rules
    // out headers that the row does not name.
    EXPECT_EQ(h.size(), k.want.size() + 1) << k.name;
  }

  // Reads send a customer key alone; the upload's headers reach the wire.
  GetObjectOptions get;
  get.ServerSideEncryption = *ssec;
  // Algorithm, key and key digest, with no default content type as there is for uploads.
  EXPECT_EQ(get.Header().size(), 3u);
  FixtureServer server([](const FixtureRequest&) { return FixtureReply{.Headers = {{"ETag", "\"e\""}}}; });
  Client c = newClient(server);
  io::StringReader body("x");
  ASSERT_TRUE(c.PutSingleObject("bkt", "o", body, "", "", 1, cases[0].opts));
  EXPECT_EQ(server.Seen().back().Headers["x-amz-object-lock-retain-until-date"], "2024-03-04T05:06:07Z");
}

// The headers and query of a removal and of a HEAD, from their options.
TEST(OperationsTest, RemovalAndStatOptions) {
  FixtureServer server([](const FixtureRequest& r) {
    // Only the path of "ok" gets the 204; another key is answered 200, which the client must treat
    // as a failure.
    if (r.Method == "DELETE") return FixtureReply{.Status = pathOf(r) == "/bkt/ok" ? 204 : 200};
    return FixtureReply{.Headers = {{"Last-Modified", kDate}, {"Content-Length", "3"}}};
  });
  Client c = newClient(server);
  using namespace std::chrono;
  const RemoveObjectOptions all{.GovernanceBypass = true,
                                .VersionID = "v 1",
                                .ReplicationDeleteMarker = true,
                                .ReplicationStatus = {"COMPLETED"},
                                .ReplicationMTime = Time(seconds(1136214245))};
  ASSERT_FALSE(c.RemoveObject(Context::Background(), "bkt", "ok", all));
  FixtureRequest r = server.Seen().back();
  // The space in the version id is escaped as %20, not as a plus.
  EXPECT_EQ(queryOf(r), "versionId=v%201");
  EXPECT_EQ(r.Headers["x-amz-bypass-governance-retention"], "true");
  EXPECT_EQ(r.Headers["x-dezod-source-deletemarker"], "true");
  EXPECT_EQ(r.Headers["x-dezod-source-mtime"], "2006-01-02T15:04:05Z");
  EXPECT_EQ(r.Headers["x-amz-replication-status"], "COMPLETED");
  // With default options none of the headers may appear, not even with an empty or false value.
  ASSERT_FALSE(c.RemoveObject(Context::Background(), "bkt", "ok", {}));
  r = server.Seen().back();
  EXPECT_EQ(queryOf(r), "");
  for (const char* h : {"x-amz-bypass-governance-retention", "x-dezod-source-deletemarker", "x-dezod-source-mtime",
                        "x-amz-replication-status"}) {
    EXPECT_FALSE(r.Headers.contains(h)) << h;
  }
  EXPECT_TRUE(c.RemoveObject(Context::Background(), "bkt", "two-hundred", {})) << "only 204 removes";

  GetObjectOptions opts;
  opts.VersionID = "v2";
  opts.ReplicationDeleteMarker = true;
  auto st = c.StatObject(Context::Background(), "bkt", "o", opts);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Size, 3);
  r = server.Seen().back();
  EXPECT_EQ(r.Method, "HEAD");
  // The version goes into the query and the delete marker flag into a header, for a HEAD as for a
  // removal.
  EXPECT_EQ(queryOf(r), "versionId=v2");
  EXPECT_EQ(r.Headers["x-dezod-source-deletemarker"], "true");
}

// What each listing asks for: markers, tokens, delimiters and limits, and
// the names it gives back decoded.
TEST(OperationsTest, ListingQueriesAndMarkers) {
  // Version 2 streams through its continuation tokens; a listing that is
  // not recursive asks for "/" and gives the prefixes after the objects.
  pagedServer v2{.pages = {"<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t/1+"
                           "</NextContinuationToken><Contents><Key>a</Key><ETag>\"e\"</ETag></Contents>"
                           "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes></ListBucketResult>",
                           "<ListBucketResult><Contents><Key>b</Key></Contents></ListBucketResult>"}};
  Client c = newClient(v2.server);
  std::vector<std::string> keys;
  for (const auto& i : drainQueue(c.ListObjects(Context::Background(), "bkt", {.WithMetadata = true, .MaxKeys = 5}))) {
    ASSERT_FALSE(i.Err) << i.Err.Message();
    // Objects with an ETag get it appended, so "a:e" also shows that version 2 listings strip the
    // quotes; the prefix has none and stays bare.
    keys.push_back(i.Key + (i.ETag.empty() ? "" : ":" + i.ETag));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a:e", "p/", "b"}));
  ASSERT_EQ(v2.queries.size(), 2u);
  // Parameters are sorted by name, and an empty prefix is still sent. WithMetadata asks for the
  // owner as well as the metadata.
  EXPECT_EQ(v2.queries[0],
            "delimiter=%2F&encoding-type=url&fetch-owner=true&list-type=2&max-keys=5&metadata=true&prefix=");
  // The token "t/1+" must be escaped in full, since a bare plus in a query can be read as a space.
  EXPECT_EQ(v2.queries[1],
            "continuation-token=t%2F1%2B&delimiter=%2F&encoding-type=url&fetch-owner=true&list-type=2&"
            "max-keys=5&metadata=true&prefix=");

  pagedServer paged{.pages = {"<ListBucketResult><Contents><Key>k</Key></Contents></ListBucketResult>"}};
  Client cp = newClient(paged.server);
  ASSERT_TRUE(cp.ListPaginatedObjectsV2(Context::Background(), "bkt", "", "", false, false, "", 0, "a/3"));
  // A limit of 0 leaves max-keys out, and the two false flags leave out their parameters.
  EXPECT_EQ(paged.queries.back(), "delimiter=&encoding-type=url&list-type=2&prefix=&start-after=a%2F3");
  ASSERT_TRUE(cp.ListPaginatedObjectsV1(Context::Background(), "bkt", "p", "m", "/", 7));
  EXPECT_EQ(paged.queries.back(), "delimiter=%2F&encoding-type=url&marker=m&max-keys=7&prefix=p");

  // A version-1 page names its next marker, which is decoded and used.
  pagedServer v1{.pages = {"<ListBucketResult><IsTruncated>true</IsTruncated><EncodingType>url</EncodingType>"
                           "<NextMarker>n%2Fm</NextMarker><Contents><Key>a</Key></Contents></ListBucketResult>",
                           "<ListBucketResult></ListBucketResult>"}};
  Client c1 = newClient(v1.server);
  EXPECT_EQ(drainQueue(c1.ListObjects(Context::Background(), "bkt", {.UseV1 = true})).size(), 1u);
  ASSERT_EQ(v1.queries.size(), 2u);
  // The marker named by the page is used, not its last key "a". It is decoded and escaped once
  // more; without the decoding it would be sent as n%252Fm.
  EXPECT_NE(v1.queries[1].find("marker=n%2Fm"), std::string::npos) << v1.queries[1];

  // Upload pages decode their keys, prefixes and both next markers.
  pagedServer uploads{.pages = {"<ListMultipartUploadsResult><EncodingType>url</EncodingType>"
                                "<NextKeyMarker>k%2F1</NextKeyMarker><NextUploadIdMarker>u%2B1</NextUploadIdMarker>"
                                "<Upload><Key>a+b</Key><UploadId>u</UploadId></Upload>"
                                "<CommonPrefixes><Prefix>c%2F</Prefix></CommonPrefixes></ListMultipartUploadsResult>"}};
  Client cu = newClient(uploads.server);
  auto page = cu.ListPaginatedMultipartUploads(Context::Background(), "bkt", "", "", "km", "", 0);
  ASSERT_TRUE(page) << page.error().Message();
  // In an encoded page a plus stands for a space, while a real plus arrives as %2B, as in the
  // upload marker.
  EXPECT_EQ(page->Uploads.at(0).Key, "a b");
  EXPECT_EQ(page->CommonPrefixes.at(0).Prefix, "c/");
  EXPECT_EQ(page->NextKeyMarker, "k/1");
  EXPECT_EQ(page->NextUploadIDMarker, "u+1");
  // The empty upload marker and the limit of 0 are left out of the query, but the empty delimiter
  // and prefix are sent.
  EXPECT_EQ(uploads.queries.back(), "delimiter=&encoding-type=url&key-marker=km&prefix=&uploads=");

  // Part listings always name the marker and the upload.
  pagedServer parts{.pages = {"<ListPartsResult><Part><PartNumber>2</PartNumber><ETag>\"p\"</ETag>"
                              "<Size>5</Size></Part></ListPartsResult>"}};
  Client cl = newClient(parts.server);
  auto listed = cl.ListObjectParts(Context::Background(), "bkt", "o", "up", 0, 0);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->ObjectParts.at(0).ETag, "p");
  // A marker of 0 is sent, whereas a limit of 0 is left out.
  EXPECT_EQ(parts.queries.back(), "part-number-marker=0&uploadId=up");
}

// The direct streamed upload: path style, the default region, the
// streaming signature, and the reply as it came.
TEST(OperationsTest, DirectStreamedUpload) {
  FixtureServer server([](const FixtureRequest&) { return FixtureReply{.Status = 403}; });
  Client c = newClient(server);
  io::StringReader body("streamed");
  RequestMetadata m{.BucketName = "bkt",
                    .ObjectName = "dir/o",
                    .QueryValues = {{"x", {"1"}}},
                    .ContentBody = &body,
                    .ContentLength = 8};
  auto resp = c.DoChunkedUpload(m);
  ASSERT_TRUE(resp) << resp.error().Message();
  // The 403 comes back as a reply and not as an error, so callers must look at the status
  // themselves.
  EXPECT_EQ(resp->StatusCode, 403) << "no status check";
  (void)resp->Body->Close();
  FixtureRequest r = server.Seen().back();
  EXPECT_EQ(r.Method, "PUT");
  EXPECT_EQ(r.Target, "/bkt/dir/o?x=1");
  EXPECT_EQ(r.Headers["x-amz-content-sha256"], "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
  // The length of the content alone; the body on the wire is longer by the chunk headers and
  // signatures.
  EXPECT_EQ(r.Headers["x-amz-decoded-content-length"], "8");
  EXPECT_NE(r.Headers["authorization"].find("/us-east-1/s3/aws4_request"), std::string::npos);
  // A chunk starts with its length in hex, 8 for "streamed", and the body closes with a chunk of
  // length 0.
  EXPECT_TRUE(r.Body.starts_with("8;chunk-signature=")) << r.Body;
  EXPECT_NE(r.Body.find("\r\nstreamed\r\n0;chunk-signature="), std::string::npos) << r.Body;

  // A body shorter than declared never goes out as a whole request.
  const int before = server.Requests();
  io::StringReader shortBody("abc");
  // The request is reused with the declared length still 8, so three bytes fall short of it.
  m.ContentBody = &shortBody;
  m.BucketLocation = "eu-west-1";
  EXPECT_FALSE(c.DoChunkedUpload(m));
  EXPECT_EQ(server.Requests(), before);
}

}  // namespace
}  // namespace s3client
