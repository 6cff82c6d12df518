// The provider clients end to end: newBackendClient for a backend on the
// provider's published host name, which the transport's test-only host
// mapping sends to a dialect proxy in front of moto_server.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "cmd/bridge/router/backend_s3.h"
#include "cmd/bridge/router/backend_s3_procedures.h"
#include "cmd/bridge/router/testing/dialect_proxy.h"
#include "cmd/bridge/router/testing/routing_fixture.h"
#include "cmd/errors/object_api_errors.h"
#include "pkg/base/ascii.h"
#include "s3client/error_response.h"
#include "s3client/testing/moto_suite.h"
#include "s3client/transport.h"

namespace vorerero::bridge::router {
namespace {

using testing::errOf;

using cmd::fs::testing::isA;
using cmd::fs::testing::Upload;

// One row of the provider table: the mode chooses the proxy's dialect and also serves as backend
// name and provider key in the fixture.
struct provider {
  std::string mode;
  std::string endpoint;
  // Number of dot-separated labels in the endpoint's host: s3.pilw.io has three,
  // obs.cn-north-1.myhuaweicloud.com four.
  int labels = 3;
  // Handed to the proxy on start; only the DigitalOcean row sets it, to the host of its endpoint.
  std::string home;
  // Where its buckets are made: the S3 client sends a bucket of an Amazon
  // region on an Exoscale endpoint to Amazon's host.
  std::string location = "us-east-1";
};

// Built once and kept for the whole run, so the references returned by providerOf stay valid.
const std::vector<provider>& providers() {
  static const std::vector<provider> all = {
      {"oss", "http://oss-cn-beijing.aliyuncs.com"},
      {"ionos", "http://s3-de-central.profitbricks.com"},
      {"wasabi", "http://s3.wasabisys.com"},
      {"exoscale", "http://sos-ch-dk-2.exo.io", 3, "", "ch-dk-2"},
      {"pilw", "http://s3.pilw.io"},
      {"huawei", "http://obs.cn-north-1.myhuaweicloud.com", 4},
      {"dreamhost", "http://objects-us-east-1.dream.io"},
      {"digitalocean", "http://nyc3.digitaloceanspaces.com", 3, "nyc3.digitaloceanspaces.com"},
  };
  return all;
}

const provider& providerOf(const std::string& mode) {
  for (const provider& p : providers()) {
    if (p.mode == mode) return p;
  }
  ADD_FAILURE() << "no provider " << mode;
  // The failure above does not stop the test, so some row has to be returned; the first one
  // serves.
  return providers().front();
}

// Accepts both forms a failed condition can take: the router's own error, as ossBackendClient
// returns for a 304, or a provider reply with the code PreconditionFailed.
bool refusedByCondition(const Error& err) {
  if (err == errCopyPreconditionUnmet) return true;
  const s3client::ErrorResponse* resp = s3client::AsErrorResponse(err);
  return resp != nullptr && resp->Code == "PreconditionFailed";
}

// Sets up one provider at a time. Each test calls start, then takes a new client from layer for
// every request, as a router would. Tests that loop over providers call start again, which
// replaces the proxy, the backend and the bucket.
class DialectFlowTest : public s3client::testing::MotoSuite, protected testing::routingEnv {
 protected:
  // The mapping is set through a free function and not on a client, so without this reset it would
  // outlast the test.
  void TearDown() override { s3client::SetConnectToForTesting({}); }

  // The provider's proxy and a fresh bucket behind it.
  void start(const provider& p) {
    proxy_ = std::make_unique<testing::dialectProxy>();
    const std::string err = proxy_->Start(p.mode, server_->Endpoint(), p.labels, p.home);
    // A fatal assertion leaves only this helper, not the test that called it; that is why callers
    // look at HasFatalFailure right after start.
    ASSERT_EQ(err, "");
    // Has to follow the proxy's start, since its port is known only then.
    s3client::SetConnectToForTesting({"::127.0.0.1:" + std::to_string(proxy_->Port())});
    setup_ = testing::simpleBackend(p.mode, p.endpoint, "awsV4", "us-east-1", p.mode);
    // Must come before the first layer() call, which needs the backend's credentials to build a
    // client.
    ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, setup_.backend.ID, {"testing", "testing"}));
    // A random suffix keeps the buckets of successive start calls apart on the moto server.
    bucket_ = "b-" + UUID::NewRandom().String().substr(0, 8);
    ASSERT_FALSE(layer()->MakeBucketWithLocation(ctx_, bucket_, p.location));
    // Forgets the bucket creation, so that later counts cover only the test's own requests.
    proxy_->Clear();
  }
  // A backend client for one call, as the routers get it.
  std::shared_ptr<cmd::ObjectLayer> layer(const s3client::http::Header& raw = {}) {
    // Every call gets its own copy of the cached S3 client, so raw headers set for one request
    // cannot reach the next.
    auto client = clients_.newBackendClient(ctx_, setup_.backend, "us-east-1");
    EXPECT_TRUE(client) << client.error().Message();
    if (!client) return nullptr;
    // Set as the caller spelled them; the provider's client does its own translation when the
    // request is made.
    if (!raw.empty()) sdkOf(**client).SetRawRequestHeaders(raw);
    return *client;
  }
  // The plain S3 backend client over the same S3 client: the bare provider.
  std::shared_ptr<cmd::ObjectLayer> bare(const s3client::http::Header& raw = {}) {
    auto l = layer(raw);
    auto& s3 = dynamic_cast<s3BackendClient&>(*l);
    // The shared pointer points at the S3 client but shares ownership with the layer, which
    // therefore lives as long as the bare client uses it. Going through s3BackendClient skips the
    // provider's overrides, so tests can show what the provider does without them.
    return std::make_shared<s3BackendClient>(s3.provider(), std::shared_ptr<s3client::S3Client>(l, &s3.sdk()));
  }
  // Casting to a reference throws if the layer is no S3 backend client, so a wrong client type
  // shows at once.
  static s3client::S3Client& sdkOf(cmd::ObjectLayer& l) { return dynamic_cast<s3BackendClient&>(l).sdk(); }

  Result<cmd::ObjectInfo> put(cmd::ObjectLayer& l, const std::string& object, const std::string& data,
                              cmd::Metadata meta = {}) {
    Upload up(data);
    cmd::ObjectOptions opts;
    opts.UserDefined = std::move(meta);
    return l.PutObject(ctx_, bucket_, object, *up, opts);
  }
  // A multipart upload of parts of these sizes; the upload id and parts.
  std::pair<std::string, std::vector<cmd::CompletePart>> upload(const std::string& object,
                                                                const std::vector<int64_t>& sizes) {
    auto id = layer()->NewMultipartUpload(ctx_, bucket_, object, {});
    EXPECT_TRUE(id) << id.error().Message();
    if (!id) return {};
    std::vector<cmd::CompletePart> parts;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Each part is filled with its own letter and numbered from 1: sizes {5, 5, 1} give "aaaaa",
      // "bbbbb" and "c" as parts 1 to 3.
      Upload data(std::string(static_cast<size_t>(sizes[i]), static_cast<char>('a' + i)));
      auto part = layer()->PutObjectPart(ctx_, bucket_, object, *id, static_cast<int64_t>(i + 1), *data, {});
      EXPECT_TRUE(part) << part.error().Message();
      // Keeps the ETag exactly as the client returned it, so the completion later tests that this
      // form is accepted back.
      if (part) parts.push_back({.PartNumber = part->PartNumber, .ETag = part->ETag});
    }
    return {*id, parts};
  }

  // Lives for the whole test, so its client cache is shared by all layer() calls. It is built from
  // env_, which belongs to a base class and therefore exists first.
  backendClients clients_{env_};
  std::unique_ptr<testing::dialectProxy> proxy_;
  testing::simpleSetup setup_;
  std::string bucket_;
};

// Stores one object per provider and reads it back by info and by reader; both have to give the
// same ETag and metadata under S3 names.
TEST_F(DialectFlowTest, PutAndGetKeepMetadata) {
  for (const provider& p : providers()) {
    SCOPED_TRACE(p.mode);
    start(p);
    if (HasFatalFailure()) return;
    // OSS reads metadata only under its own names, which the client makes
    // of the raw request headers.
    const bool oss = p.mode == "oss";
    auto l = oss ? layer({{"x-amz-meta-colour", {"blue"}}}) : layer();
    auto put = this->put(*l, "obj", "hello", oss ? cmd::Metadata{} : cmd::Metadata{{"X-Amz-Meta-Colour", "blue"}});
    ASSERT_TRUE(put) << put.error().Message();
    // The MD5 of "hello", the usual ETag of an object stored in a single put.
    EXPECT_EQ(put->ETag, "5d41402abc4b2a76b9719d911017c592");

    auto info = layer()->GetObjectInfo(ctx_, bucket_, "obj", {});
    ASSERT_TRUE(info) << info.error().Message();
    // For OSS the value went out as X-Oss-Meta-Colour, so finding it here covers the translation
    // in both directions.
    EXPECT_EQ(info->UserDefined["X-Amz-Meta-Colour"], "blue");
    EXPECT_EQ(info->ETag, "5d41402abc4b2a76b9719d911017c592") << "lower case, no quotes";
    if (oss) {
      EXPECT_FALSE(info->UserDefined.contains("X-Amz-Storage-Class")) << "STANDARD is hidden";
    }
    auto reader = layer()->GetObjectNInfo(ctx_, bucket_, "obj", nullptr, {}, cmd::noLock, {});
    // With no range and no headers the reader delivers the whole object.
    ASSERT_TRUE(reader) << reader.error().Message();
    EXPECT_EQ(io::ReadAll(**reader).value_or("?"), "hello");
    EXPECT_EQ((*reader)->ObjInfo.ETag, "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ((*reader)->ObjInfo.UserDefined["X-Amz-Meta-Colour"], "blue");

    // These four clients refuse metadata names containing "_"; the others are not tested for it.
    if (oss || p.mode == "exoscale" || p.mode == "dreamhost" || p.mode == "digitalocean") {
      // Without this the PUT of "obj" above would be counted as well.
      proxy_->Clear();
      auto refused = this->put(*layer(), "under", "x", {{"x-amz-meta-my_key", "v"}});
      ASSERT_FALSE(refused);
      EXPECT_TRUE(isA<cmd::UnsupportedMetadata>(errOf(refused)));
      EXPECT_EQ(proxy_->Count("PUT"), 0u) << "refused before any request";
      // What the bare provider says to the same upload (OSS would not see
      // metadata under that name at all).
      if (!oss) {
        // Shows that the refusal matches the provider: without the client's check the same upload
        // fails anyway, only later.
        EXPECT_FALSE(this->put(*bare(), "under", "x", {{"x-amz-meta-my_key", "v"}}));
      }
    }
  }
}

// Compares the bare provider with the client: the first put loses Content-Language, the second
// keeps it.
TEST_F(DialectFlowTest, IonosKeepsContentLanguageAsMetadata) {
  start(providerOf("ionos"));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(put(*bare({{"Content-Language", {"de"}}}), "bare", "x"));
  auto dropped = layer()->GetObjectInfo(ctx_, bucket_, "bare", {});
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->UserDefined.contains("Content-Language")) << "the provider drops it";

  ASSERT_TRUE(put(*layer({{"Content-Language", {"de"}}}), "kept", "x"));
  auto kept = layer()->GetObjectInfo(ctx_, bucket_, "kept", {});
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->UserDefined["Content-Language"], "de");
  // Guards against the value also showing up under a metadata name in the answer.
  EXPECT_FALSE(kept->UserDefined.contains("X-Amz-Meta-Content-Language"));

  // A copy date that is no IMF-fixdate: the provider refuses it, the client
  // leaves it out.
  const s3client::http::Header badDate = {{"x-amz-copy-source-if-modified-since", {"2001-01-01"}}};
  EXPECT_FALSE(bare(badDate)->CopyObject(ctx_, bucket_, "kept", bucket_, "copy", {}, {}, {}));
  auto copied = layer(badDate)->CopyObject(ctx_, bucket_, "kept", bucket_, "copy", {}, {}, {});
  EXPECT_TRUE(copied) << copied.error().Message();
}

// Runs four copy conditions against every provider, once with a value that holds and once with one
// that fails. A failing copy must give a precondition error and leave no destination object.
TEST_F(DialectFlowTest, CopiesTestTheirConditions) {
  struct condition {
    const char* name;
    const char* met;
    const char* unmet;
  };
  // The source holds "hello", so its ETag is the first value. The two dates lie on either side of
  // the time the test runs: the source was modified after 1994 and before 2100, which makes each
  // date meet one condition and fail the other.
  const condition conditions[] = {
      {"x-amz-copy-source-if-match", "5d41402abc4b2a76b9719d911017c592", "00000000000000000000000000000000"},
      {"x-amz-copy-source-if-none-match", "00000000000000000000000000000000", "5d41402abc4b2a76b9719d911017c592"},
      {"x-amz-copy-source-if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT", "Fri, 01 Jan 2100 00:00:00 GMT"},
      {"x-amz-copy-source-if-unmodified-since", "Fri, 01 Jan 2100 00:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
  };
  for (const provider& p : providers()) {
    SCOPED_TRACE(p.mode);
    start(p);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(put(*layer(), "src", "hello"));
    int n = 0;
    for (const condition& c : conditions) {
      SCOPED_TRACE(c.name);
      auto met = layer({{c.name, {c.met}}})->CopyObject(ctx_, bucket_, "src", bucket_, "met", {}, {}, {});
      EXPECT_TRUE(met) << met.error().Message();
      // Drops the requests of the successful copy, whose PUT would spoil the count in the wasabi
      // branch.
      proxy_->Clear();
      // Each failing copy has its own target, "unmet-1" to "unmet-4", so an object left by one
      // condition cannot affect the check of another.
      const std::string dst = "unmet-" + std::to_string(++n);
      auto unmet = layer({{c.name, {c.unmet}}})->CopyObject(ctx_, bucket_, "src", bucket_, dst, {}, {}, {});
      ASSERT_FALSE(unmet);
      EXPECT_TRUE(refusedByCondition(errOf(unmet))) << unmet.error().Message();
      // The error alone would not prove that nothing was copied, so the target is looked up too.
      EXPECT_TRUE(isA<cmd::ObjectNotFound>(errOf(layer()->GetObjectInfo(ctx_, bucket_, dst, {}))));
      // The bare copy below succeeds although the ETag does not match, so for this provider the
      // condition holds only because the client tests it first.
      if (p.mode == "wasabi" && std::string(c.name) == "x-amz-copy-source-if-match") {
        EXPECT_EQ(proxy_->Count("PUT"), 0u) << "the client refuses before any copy";
        auto despite = bare({{c.name, {c.unmet}}})->CopyObject(ctx_, bucket_, "src", bucket_, dst, {}, {}, {});
        EXPECT_TRUE(despite) << "the bare provider copies despite the failed condition";
      }
    }
  }
}

TEST_F(DialectFlowTest, CompletionsCheckPartSizes) {
  // 5 MiB, 5242880 bytes, the smallest size S3 accepts for a part other than the last.
  const int64_t five = int64_t{5} * 1024 * 1024;
  for (const provider& p : providers()) {
    SCOPED_TRACE(p.mode);
    start(p);
    if (HasFatalFailure()) return;
    // The middle part is one byte short of the minimum. The last has a single byte, which is
    // allowed, so only part 2 can cause the refusal.
    auto [small, smallParts] = upload("small", {five, five - 1, 1});
    proxy_->Clear();
    auto refused = layer()->CompleteMultipartUpload(ctx_, bucket_, "small", small, smallParts, {});
    ASSERT_FALSE(refused);
    // The refusal may come from the client as PartTooSmall or from the server as EntityTooSmall,
    // depending on the provider.
    EXPECT_TRUE(isA<cmd::PartTooSmall>(errOf(refused)) ||
                (s3client::AsErrorResponse(refused.error()) &&
                 s3client::AsErrorResponse(refused.error())->Code == "EntityTooSmall"))
        << refused.error().Message();
    // For these three the size check is left to the server, so a completion request is expected to
    // reach it and is not counted.
    const bool checksSizes = p.mode != "wasabi" && p.mode != "exoscale" && p.mode != "pilw";
    if (checksSizes) {
      EXPECT_EQ(proxy_->Count("POST"), 0u) << "refused before the completion";
    }

    // Both uploads are valid: three parts with a short last one, and a single one-byte part, which
    // counts as the last.
    for (const std::vector<int64_t>& sizes : {std::vector<int64_t>{five, five, 1}, std::vector<int64_t>{1}}) {
      auto [id, parts] = upload("obj", sizes);
      proxy_->Clear();
      auto done = layer()->CompleteMultipartUpload(ctx_, bucket_, "obj", id, parts, {});
      ASSERT_TRUE(done) << done.error().Message();
      EXPECT_EQ(done->Name, "obj");
      // A multipart ETag ends in the number of parts, here "-3" and then "-1".
      EXPECT_TRUE(done->ETag.ends_with("-" + std::to_string(sizes.size())));
      EXPECT_EQ(done->ETag, ascii::ToLower(done->ETag));
      // The log holds the completion itself, hence the minus one. The number is printed for the
      // reader and not asserted.
      const size_t extra = proxy_->Log().size() - 1;
      std::cout << "[ counted  ] " << p.mode << " completion of " << sizes.size() << " parts: " << extra
                << " requests besides the completion\n";
    }
  }
}

// Makes these clients search the bucket's open uploads for an ID that sits on the last page, then
// tries a wrong name and an unknown ID.
TEST_F(DialectFlowTest, UploadLookupFindsTheIdOnTheThirdPage) {
  for (const char* mode : {"exoscale", "pilw", "dreamhost", "digitalocean"}) {
    SCOPED_TRACE(mode);
    start(providerOf(mode));
    if (HasFatalFailure()) return;
    // These names sort before "obj". With two uploads to a page the listing runs a0 a1, a2 a3,
    // obj, which gives the three pages counted below.
    for (const char* other : {"a0", "a1", "a2", "a3"})
      ASSERT_TRUE(layer()->NewMultipartUpload(ctx_, bucket_, other, {}));
    auto [id, parts] = upload("obj", {1});
    proxy_->Clear();
    ASSERT_TRUE(layer()->CompleteMultipartUpload(ctx_, bucket_, "obj", id, parts, {}));
    // The S3 client sorts its query, so "uploads" is not the first word;
    // path style keeps the slash after the bucket.
    const std::vector<std::string> log = proxy_->Log();
    // Counts only listings of the bucket's uploads; other GET requests in the log are passed over.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& line) {
                              const bool bucketListing = line.starts_with("GET /" + bucket_ + "?") ||
                                                         line.starts_with("GET /" + bucket_ + "/?");
                              return bucketListing && line.find("uploads=") != line.npos;
                            }),
              3)
        << "pages of two uploads";
    EXPECT_EQ(proxy_->Count("POST /" + bucket_ + "/obj?uploadId"), 1u);
    // For these two the lookup also compares the object name, so a real ID given with another name
    // fails before any completion is sent. The other two are not tested for this.
    const bool checkName = std::string(mode) == "exoscale" || std::string(mode) == "pilw";
    if (checkName) {
      auto [otherID, otherParts] = upload("lonely", {1});
      proxy_->Clear();
      auto wrong = layer()->CompleteMultipartUpload(ctx_, bucket_, "nameless", otherID, otherParts, {});
      ASSERT_FALSE(wrong);
      EXPECT_TRUE(isA<cmd::ObjectNotFound>(errOf(wrong))) << wrong.error().Message();
      EXPECT_EQ(proxy_->Count("POST"), 0u);
    }
    // The object and parts are real, but no listed upload has this ID, which must be reported as
    // an invalid upload and not as a missing object.
    auto lost = layer()->CompleteMultipartUpload(ctx_, bucket_, "obj", "no-such-upload", parts, {});
    ASSERT_FALSE(lost);
    EXPECT_TRUE(isA<cmd::InvalidUploadID>(errOf(lost))) << lost.error().Message();
  }
}

// Reads five keys in pages of two, so the pages are k1 k2, k3 k4 and k5, and every key must come
// exactly once and in order.
TEST_F(DialectFlowTest, V2ListingsAnsweredFromV1AcrossPages) {
  for (const char* mode : {"oss", "pilw", "huawei", "dreamhost", "digitalocean"}) {
    SCOPED_TRACE(mode);
    start(providerOf(mode));
    if (HasFatalFailure()) return;
    for (const char* k : {"k1", "k2", "k3", "k4", "k5"}) ASSERT_TRUE(put(*layer(), k, k));
    EXPECT_FALSE(bare()->ListObjectsV2(ctx_, bucket_, "", "", "", 2, false, "")) << "the provider has no V2";

    std::vector<std::string> names;
    std::string token;
    int pages = 0;
    do {
      auto page = layer()->ListObjectsV2(ctx_, bucket_, "", token, "", 2, false, "");
      ASSERT_TRUE(page) << page.error().Message();
      // The token sent has to come back in the answer, including the empty one of the first page.
      EXPECT_EQ(page->ContinuationToken, token);
      for (const cmd::ObjectInfo& o : page->Objects) {
        names.push_back(o.Name);
        EXPECT_EQ(o.ETag, ascii::ToLower(o.ETag));
      }
      token = page->NextContinuationToken;
      // Truncated and a token to go on with must appear together; one without the other would end
      // the loop early or repeat it.
      ASSERT_EQ(page->IsTruncated, !token.empty());
      // Stops a listing whose token never runs out: the fourth page still passes, the fifth fails.
      ASSERT_LT(++pages, 5);
    } while (!token.empty());
    EXPECT_EQ(names, (std::vector<std::string>{"k1", "k2", "k3", "k4", "k5"}));
    EXPECT_EQ(pages, 3);

    // Start-after excludes the key it names, so the page begins with k3.
    auto after = layer()->ListObjectsV2(ctx_, bucket_, "", "", "", 2, false, "k2");
    ASSERT_TRUE(after);
    ASSERT_FALSE(after->Objects.empty());
    EXPECT_EQ(after->Objects[0].Name, "k3");
    // A plain key serves as the token here. Had start-after won, the first name would be k2.
    auto both = layer()->ListObjectsV2(ctx_, bucket_, "", "k3", "", 2, false, "k1");
    ASSERT_TRUE(both);
    ASSERT_FALSE(both->Objects.empty());
    EXPECT_EQ(both->Objects[0].Name, "k4") << "the token wins over start-after";
  }
}

// Sets the plain client against the OSS one, to show which differences in ETags, storage class and
// conditions the latter removes.
TEST_F(DialectFlowTest, OssEtagsAndConditionsInItsDialect) {
  start(providerOf("oss"));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(put(*layer(), "src", "hello"));
  const std::string etag = "5d41402abc4b2a76b9719d911017c592";
  auto bareInfo = bare()->GetObjectInfo(ctx_, bucket_, "src", {});
  ASSERT_TRUE(bareInfo);
  EXPECT_EQ(bareInfo->ETag, ascii::ToUpper(etag)) << "the provider answers upper case";
  EXPECT_EQ(bareInfo->UserDefined["X-Amz-Storage-Class"], "STANDARD");

  // The copy's answer is lower-cased as well, although the provider sends upper case.
  auto copied = layer()->CopyObject(ctx_, bucket_, "src", bucket_, "copy", {}, {}, {});
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(copied->ETag, etag);
  // The provider reads the condition only under its own name and answers
  // its failure with 304, which the plain client passes on as it comes.
  const std::string zeros = "00000000000000000000000000000000";
  // The OSS client is given the S3 name and translates it; the bare client below needs the OSS
  // name written out, since nothing translates it there.
  const s3client::http::Header unmet = {{"x-amz-copy-source-if-match", {zeros}}};
  auto notModified =
      bare({{"x-oss-copy-source-if-match", {zeros}}})->CopyObject(ctx_, bucket_, "src", bucket_, "c2", {}, {}, {});
  ASSERT_FALSE(notModified);
  ASSERT_NE(s3client::AsErrorResponse(notModified.error()), nullptr);
  EXPECT_EQ(s3client::AsErrorResponse(notModified.error())->StatusCode, 304);
  // The same failed condition that the bare client reports as 304 must arrive as the router's own
  // error.
  EXPECT_EQ(errOf(layer(unmet)->CopyObject(ctx_, bucket_, "src", bucket_, "c2", {}, {}, {})), errCopyPreconditionUnmet);

  auto [id, parts] = upload("mp", {1});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].ETag, ascii::ToLower(parts[0].ETag));
  auto listed = layer()->ListObjectParts(ctx_, bucket_, "mp", id, 0, 1000, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Parts.size(), 1u);
  // Upload and listing take different paths to the ETag, so their results are compared with each
  // other.
  EXPECT_EQ(listed->Parts[0].ETag, parts[0].ETag) << "lower case, no quotes";
  // Clears the upload's requests so that the HEAD count covers the completion alone.
  proxy_->Clear();
  auto done = layer()->CompleteMultipartUpload(ctx_, bucket_, "mp", id, parts, {});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->ETag, ascii::ToLower(done->ETag));
  EXPECT_EQ(proxy_->Count("HEAD"), 0u) << "answered from the completion reply";

  auto buckets = layer()->ListBuckets(ctx_);
  ASSERT_TRUE(buckets) << buckets.error().Message();
  // Bucket listings have no override in ossBackendClient; the inherited one must show the new
  // bucket exactly once.
  EXPECT_EQ(
      std::count_if(buckets->begin(), buckets->end(), [&](const cmd::BucketInfo& b) { return b.Name == bucket_; }), 1);
}

// One listing asks several regions and joins the answers; the bucket must be neither lost nor
// repeated in the result.
TEST_F(DialectFlowTest, DigitalOceanListsBucketsOverItsRegions) {
  start(providerOf("digitalocean"));
  if (HasFatalFailure()) return;
  proxy_->Clear();
  auto buckets = layer()->ListBuckets(ctx_);
  ASSERT_TRUE(buckets) << buckets.error().Message();
  EXPECT_EQ(
      std::count_if(buckets->begin(), buckets->end(), [&](const cmd::BucketInfo& b) { return b.Name == bucket_; }), 1);
  // The four log lines are equal because they hold only method and path, not the host asked.
  EXPECT_EQ(proxy_->Log(), std::vector<std::string>(4, "GET /")) << "its own region and three others";
}

}  // namespace
}  // namespace vorerero::bridge::router
