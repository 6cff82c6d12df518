// The provider clients over a recording fake S3 client: the header and
// metadata rewrites, the refusals (each before any request), and the
// procedures' paging against scripted and hostile listings.
#include <gtest/gtest.h>

#include <typeinfo>

#include "cmd/bridge/router/backend_s3_alibaba.h"
#include "cmd/bridge/router/backend_s3_alibaba_headers.h"
#include "cmd/bridge/router/backend_s3_ionos.h"
#include "cmd/bridge/router/backend_s3_procedures.h"
#include "cmd/bridge/router/backend_s3_verifying.h"
#include "cmd/bridge/router/metadata_quirks.h"
#include "cmd/bridge/router/testing/recording_s3_client.h"
#include "cmd/bridge/router/testing/routing_fixture.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/fs/testing/store_fixture.h"
#include "pkg/conf/provider/provider.h"
#include "s3client/error_response.h"

namespace vorerero::bridge::router {
namespace {

using testing::errOf;

using cmd::fs::testing::isA;
using cmd::fs::testing::Upload;
using s3client::http::Header;
using testing::recordingS3Client;

// The leading factor is int64_t, so the product and the sizes built from it, such as 5 * kMiB =
// 5,242,880, stay in the 64-bit type used for part sizes.
constexpr int64_t kMiB = int64_t{1024} * 1024;

// Every test starts with a new fake that holds bucket "bkt" with one object, "src". The clients
// that make() builds share this fake, so they write to one request record and read one set of raw
// headers. A test that runs several cases has to clear both between them, or one case is judged by
// another's traffic.
class DialectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // MakeBucket returns an error value that tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(fake_->MakeBucket(ctx_, "bkt", {}));
    putObject("src", "source data");
    // Forgets the requests of the setup itself, so that ops() and requests[0] in a test begin with
    // what the client under test sent.
    fake_->requests.clear();
  }
  // Writes straight to the fake and so bypasses the provider clients and their rewrites. A failed
  // ASSERT here ends this helper but not the calling test, because a fatal assertion returns only
  // from the function it stands in.
  void putObject(const std::string& name, const std::string& data) {
    io::StringReader body(data);
    ASSERT_TRUE(fake_->PutSingleObject("bkt", name, body, "", "", static_cast<int64_t>(data.size()), {}));
  }
  // The class and the provider key are chosen separately: the key is passed on as it is and does
  // not pick the class. Tests of free functions use this to run a plain s3BackendClient under the
  // key "x".
  template <class Client>
  std::shared_ptr<Client> make(const std::string& provider) {
    return std::make_shared<Client>(provider, fake_);
  }
  // The ETag is read from the fake because no constant in the test holds it. The copy conditions
  // need it for the rows where the source has to match.
  std::string srcETag() { return fake_->Objects("bkt")["src"].ETag; }

  Context ctx_ = Context::Background();
  std::shared_ptr<recordingS3Client> fake_ = std::make_shared<recordingS3Client>();
};

// Uses the routing fixture because here backendClients builds the client from the endpoint and the
// stored credentials, whereas DialectTest names the class itself.
class ProviderSelectionTest : public testing::RoutingTest {};

TEST_F(ProviderSelectionTest, TheProviderKeyChoosesTheClient) {
  struct Case {
    const char* endpoint;
    // A type_info object cannot be copied, but the one typeid yields lives until the program ends,
    // so the table may hold a reference to it.
    const std::type_info& client;
  };
  // The last row is an address of no known provider and expects the plain client. Two hosts that
  // differ only in region have to give the same class, and two different providers share one
  // class.
  const Case cases[] = {
      {"https://oss-cn-beijing.aliyuncs.com", typeid(ossBackendClient)},
      {"https://s3-de-central.profitbricks.com", typeid(ionosBackendClient)},
      {"https://s3.wasabisys.com", typeid(wasabiBackendClient)},
      {"https://sos-ch-dk-2.exo.io", typeid(exoscaleBackendClient)},
      {"https://s3.pilw.io:8080", typeid(pilwBackendClient)},
      {"https://obs.cn-north-1.myhuaweicloud.com", typeid(huaweiBackendClient)},
      {"https://objects-us-east-1.dream.io", typeid(dreamHostAndDigitalQuirksBackendClient)},
      {"https://objects-us-west-1.dream.io", typeid(dreamHostAndDigitalQuirksBackendClient)},
      {"https://nyc3.digitaloceanspaces.com", typeid(dreamHostAndDigitalQuirksBackendClient)},
      {"https://s3.amazonaws.com", typeid(s3BackendClient)},
      {"http://127.0.0.1:9", typeid(s3BackendClient)},
  };
  backendClients clients(env_);
  for (const Case& c : cases) {
    auto s = testing::simpleBackend("s3", c.endpoint, "awsV4", "a", "s3");
    // The credentials are stored under the backend's ID before the client is asked for, so that
    // each backend in the table has its keys when its client is built.
    ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, s.backend.ID, {"AK", "SK"}));
    auto client = clients.newBackendClient(ctx_, s.backend, "a");
    ASSERT_TRUE(client) << client.error().Message();
    // typeid of a reference to a polymorphic base gives the class of the object behind it. The
    // comparison is exact: a subclass of s3BackendClient does not pass in the rows that expect the
    // plain client.
    const cmd::ObjectLayer& layer = **client;
    EXPECT_EQ(typeid(layer), c.client) << c.endpoint;
    // The cast to a reference throws if the layer does not derive from s3BackendClient, so this
    // line also pins the common base. The provider key has to be the one derived from the same
    // endpoint.
    EXPECT_EQ(dynamic_cast<const s3BackendClient&>(layer).provider(), conf::provider::FromEndpoint(c.endpoint));
  }
}

TEST(UserMetadataHeader, BeginsWithXAndHoldsMetaAfterIt) {
  struct Case {
    const char* canonical;
    bool metadata;
  };
  // The near misses set the limits. "X--Meta-K" counts because the vendor part may be empty, but
  // "X-Meta-K" does not: its one hyphen before "Meta" belongs to the leading "X-" and cannot serve
  // twice. "X-Amz-Meta" lacks the closing hyphen, and in "X-Amz-Metadata-Directive" the word goes
  // on after "Meta".
  const Case cases[] = {
      {"X-Amz-Meta-Color", true}, {"X-Oss-Meta-Color", true}, {"X-Any-Vendor-Meta-K", true},
      {"X--Meta-K", true},        {"X-Meta-K", false},        {"X-Amz-Meta", false},
      {"Meta-K", false},          {"Y-Amz-Meta-K", false},    {"X-Amz-Metadata-Directive", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isUserMetadataHeader(c.canonical), c.metadata) << c.canonical;
}

TEST(AmzToOssHeaders, RenamesUpperCasesAndDrops) {
  // One header for each treatment: a metadata name gets the OSS prefix and keeps both values, an
  // ETag condition turns upper case, the modified-since condition and the standard storage class
  // vanish, and an unrelated name is merely put in canonical form.
  const Header in = {
      {"x-amz-meta-a", {"1", "2"}},
      {"if-match", {"\"abc0\""}},
      {"x-amz-copy-source-if-modified-since", {"Sun, 06 Nov 1994 08:49:37 GMT"}},
      {"x-amz-storage-class", {"STANDARD"}},
      {"x-other", {"v1", "v2"}},
  };
  const Header want = {{"X-Oss-Meta-A", {"1", "2"}}, {"If-Match", {"\"ABC0\""}}, {"X-Other", {"v1", "v2"}}};
  EXPECT_EQ(amzToOssHeaders(in), want);

  struct Case {
    const char* name;
    Header in;
    Header want;
  };
  // ETag conditions on the copy source keep their first value alone, so {"ab", "cd"} becomes
  // {"AB"}, while the unmodified-since condition keeps both of its values. A space is not allowed
  // in a header name, so "x-amz-meta-a b" is neither put in canonical form nor renamed.
  const Case cases[] = {
      {"acl, encryption, copy source",
       {{"x-amz-acl", {"private"}}, {"X-Amz-Server-Side-Encryption", {"AES256"}}, {"x-amz-copy-source", {"/b/k"}}},
       {{"X-Oss-Acl", {"private"}}, {"X-Oss-Server-Side-Encryption", {"AES256"}}, {"X-Oss-Copy-Source", {"/b/k"}}}},
      {"copy conditions",
       {{"x-amz-copy-source-if-match", {"ab", "cd"}},
        {"x-amz-copy-source-if-none-match", {"ef"}},
        {"x-amz-copy-source-if-unmodified-since", {"d1", "d2"}}},
       {{"X-Oss-Copy-Source-If-Match", {"AB"}},
        {"X-Oss-Copy-Source-If-None-Match", {"EF"}},
        {"X-Oss-Copy-Source-If-Unmodified-Since", {"d1", "d2"}}}},
      {"two spellings give one name, the later one's values",
       {{"X-Amz-Meta-K", {"upper"}}, {"x-amz-meta-k", {"lower"}}},
       {{"X-Oss-Meta-K", {"lower"}}}},
      {"a name a header cannot hold keeps its spelling", {{"x-amz-meta-a b", {"v"}}}, {{"x-amz-meta-a b", {"v"}}}},
      {"no values counts as absent", {{"if-match", {}}, {"x-amz-meta-e", {}}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(amzToOssHeaders(c.in), c.want) << c.name;
}

TEST(TranslateUserDefinedMetadata, OssNamesBackAndStandardHidden) {
  struct Case {
    const char* name;
    cmd::Metadata in;
    cmd::Metadata want;
  };
  // Keys are put in canonical form whether or not they are renamed, and the storage class is
  // hidden under its lower-case key too. The value is matched exactly: "STANDARD" is hidden,
  // "standard" is passed on.
  const Case cases[] = {
      {"oss metadata", {{"x-oss-meta-color", "blue"}}, {{"X-Amz-Meta-Color", "blue"}}},
      {"canonical keys", {{"content-type", "text/plain"}}, {{"Content-Type", "text/plain"}}},
      {"standard class hidden", {{"x-amz-storage-class", "STANDARD"}}, {}},
      {"other class kept", {{"X-Amz-Storage-Class", "IA"}}, {{"X-Amz-Storage-Class", "IA"}}},
      {"class compared with case", {{"X-Amz-Storage-Class", "standard"}}, {{"X-Amz-Storage-Class", "standard"}}},
  };
  for (const Case& c : cases) {
    cmd::Metadata got = translateUserDefinedMetadata(c.in);
    // The sizes are compared first because the loop below looks up the wanted keys and would not
    // notice an extra one, such as a storage class that should have been hidden.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (const auto& [k, v] : c.want) {
      auto it = got.find(k);
      ASSERT_NE(it, got.end()) << c.name;
      // Tests the stored key itself, so that the expected spelling is pinned without relying on
      // how the map's find compares keys.
      EXPECT_EQ(it->first, k) << c.name << ": the key's spelling";
      EXPECT_EQ(it->second, v) << c.name;
    }
  }
  EXPECT_EQ(translateOSSHeader("x-oss-meta-a"), "X-Amz-Meta-A");
  // Names without the OSS prefix come out in canonical form as well, which makes "etag" into
  // "Etag" and leaves its value alone.
  EXPECT_EQ(ossToAmzHeaders({{"x-oss-meta-a", {"1"}}, {"etag", {"E"}}}),
            (Header{{"X-Amz-Meta-A", {"1"}}, {"Etag", {"E"}}}));
}

TEST(CleanOSSHeaders, RequestAndReply) {
  struct Case {
    const char* name;
    Header in;
    Header request;
    Header reply;
  };
  // Each input runs through both directions, and the rows show where they differ. The streaming
  // hash marker and "aws-chunked" are dropped from requests but kept in replies. A plain hash
  // "ab12" is sent as "AB12" and returned as it was, whereas an ETag is left alone in a request
  // and lower-cased in a reply. The standard class and empty value lists disappear both ways.
  const Case cases[] = {
      {"standard class", {{"X-Amz-Storage-Class", {"STANDARD"}}}, {}, {}},
      {"other class",
       {{"X-Amz-Storage-Class", {"IA"}}},
       {{"X-Amz-Storage-Class", {"IA"}}},
       {{"X-Amz-Storage-Class", {"IA"}}}},
      {"streaming payload hash",
       {{"X-Amz-Content-Sha256", {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}}},
       {},
       {{"X-Amz-Content-Sha256", {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}}}},
      {"plain payload hash upper case",
       {{"X-Amz-Content-Sha256", {"ab12"}}},
       {{"X-Amz-Content-Sha256", {"AB12"}}},
       {{"X-Amz-Content-Sha256", {"ab12"}}}},
      {"chunked encoding", {{"Content-Encoding", {"aws-chunked"}}}, {}, {{"Content-Encoding", {"aws-chunked"}}}},
      {"other encoding",
       {{"Content-Encoding", {"gzip"}}},
       {{"Content-Encoding", {"gzip"}}},
       {{"Content-Encoding", {"gzip"}}}},
      {"etag lower case in replies", {{"Etag", {"\"ABC\""}}}, {{"Etag", {"\"ABC\""}}}, {{"Etag", {"\"abc\""}}}},
      {"no values", {{"Content-Encoding", {}}}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanOSSRequestHeaders(c.in), c.request) << c.name;
    EXPECT_EQ(cleanReturnedOSSHeaders(c.in), c.reply) << c.name;
  }
}

TEST_F(DialectTest, MetadataRuleRefusesUnderscoresBeforeAnyRequest) {
  struct Case {
    cmd::Metadata metadata;
    bool refused;
  };
  // An underscore counts only in a key that has the user metadata form, whatever its vendor part.
  // It is accepted in other keys, such as "content_type", and in values. Keys that differ by a
  // hyphen may stand side by side, and an empty map passes.
  const Case cases[] = {
      {{{"x-amz-meta-my_key", "v"}}, true},
      {{{"x-oss-meta-a_b", "v"}}, true},
      {{{"X-Vendor-Meta-a_b", "v"}}, true},
      {{{"x-amz-meta-mykey", "v"}, {"x-amz-meta-my-key", "v"}}, false},
      {{{"content_type", "v"}, {"x-amz-storage_class", "v"}}, false},
      {{{"x-amz-meta-k", "under_score value"}}, false},
      {{}, false},
  };
  auto exo = make<exoscaleBackendClient>("exoscale");
  auto oss = make<ossBackendClient>("alibaba");
  for (const Case& c : cases) {
    // The last case has no metadata, and begin() of an empty map must not be dereferenced.
    SCOPED_TRACE(c.metadata.empty() ? "none" : c.metadata.begin()->first);
    EXPECT_EQ(isA<cmd::UnsupportedMetadata>(exo->isValidMetadata(ctx_, c.metadata)), c.refused);
    cmd::ObjectOptions opts;
    opts.UserDefined = c.metadata;
    // Cleared for each case, since the accepted ones do reach the fake. The empty record expected
    // further down covers the three calls that follow: a put, the start of a multipart upload, and
    // an OSS copy.
    fake_->requests.clear();
    Upload up("data");
    auto put = exo->PutObject(ctx_, "bkt", "k", *up, opts);
    auto started = exo->NewMultipartUpload(ctx_, "bkt", "k", opts);
    cmd::ObjectInfo src;
    // For the OSS copy the metadata travels in the source's ObjectInfo; the put and the upload
    // start take it from their options.
    src.UserDefined = c.metadata;
    auto copied = oss->CopyObject(ctx_, "bkt", "src", "bkt", "dst", src, {}, {});
    if (c.refused) {
      EXPECT_TRUE(isA<cmd::UnsupportedMetadata>(errOf(put)));
      EXPECT_TRUE(isA<cmd::UnsupportedMetadata>(errOf(started)));
      EXPECT_TRUE(isA<cmd::UnsupportedMetadata>(errOf(copied)));
      EXPECT_TRUE(fake_->requests.empty());
    } else {
      EXPECT_TRUE(put && started && copied);
    }
  }
  // The copies of Exoscale and DreamHost go to the plain client's copy, and
  // only the source's metadata counts for OSS.
  cmd::ObjectInfo refusedSrc;
  refusedSrc.UserDefined = {{"x-amz-meta-a_b", "v"}};
  EXPECT_TRUE(exo->CopyObject(ctx_, "bkt", "src", "bkt", "d1", refusedSrc, {}, {}));
  EXPECT_TRUE(make<dreamHostAndDigitalQuirksBackendClient>("dreamhost")
                  ->CopyObject(ctx_, "bkt", "src", "bkt", "d2", refusedSrc, {}, {}));
  cmd::ObjectOptions refusedDest;
  refusedDest.UserDefined = {{"x-amz-meta-a_b", "v"}};
  EXPECT_TRUE(oss->CopyObject(ctx_, "bkt", "src", "bkt", "d3", {}, {}, refusedDest));
}

TEST_F(DialectTest, IonosMovesContentLanguageIntoMetadata) {
  struct Case {
    const char* name;
    Header raw;
    Header want;
  };
  // Both values move together under the metadata name. Matching goes by prefix, so
  // "Content-Language-X" is caught too. When several spellings and an existing metadata entry
  // meet, one entry remains: the value from "content-language" wins over "old". A header with an
  // empty list is not moved.
  const Case cases[] = {
      {"lower case", {{"content-language", {"de", "en"}}}, {{"X-Amz-Meta-Content-Language", {"de", "en"}}}},
      {"prefix match", {{"Content-Language-X", {"fr"}}}, {{"X-Amz-Meta-Content-Language", {"fr"}}}},
      {"two spellings give one entry",
       {{"Content-Language", {"a"}}, {"content-language", {"bkt"}}, {"x-amz-meta-content-language", {"old"}}},
       {{"X-Amz-Meta-Content-Language", {"bkt"}}}},
      {"no values: left as it is", {{"Content-Language", {}}}, {{"Content-Language", {}}}},
      {"others untouched", {{"X-Other", {"1"}}}, {{"X-Other", {"1"}}}},
  };
  auto ionos = make<ionosBackendClient>("ionos");
  for (const Case& c : cases) {
    fake_->requests.clear();
    // The raw headers live in the fake and outlast a request, so they are reset before the next
    // case sets its own.
    fake_->ResetRawHeaders();
    fake_->SetRawRequestHeaders(c.raw);
    Upload up("data");
    ASSERT_TRUE(ionos->PutObject(ctx_, "bkt", "k", *up, {})) << c.name;
    // A fatal check, because the next line reads requests[0] and needs exactly one recorded
    // request.
    ASSERT_EQ(fake_->ops(), std::vector<std::string>{"PutSingleObject"}) << c.name;
    EXPECT_EQ(fake_->requests[0].raw, c.want) << c.name;
  }
}

TEST_F(DialectTest, IonosAnswersContentLanguageFromMetadata) {
  cmd::ObjectInfo oi;
  oi.UserDefined = {{"X-Amz-Meta-Content-Language", "de"}, {"X-Amz-Meta-Other", "1"}};
  // The opposite direction of the rewrite on upload. The entry is moved and not copied, so the map
  // still holds two entries afterwards and the metadata name is gone.
  extractContentLanguageFromMetadata(oi);
  EXPECT_EQ(oi.UserDefined.size(), 2u);
  EXPECT_EQ(oi.UserDefined["Content-Language"], "de");
  EXPECT_FALSE(oi.UserDefined.contains("X-Amz-Meta-Content-Language"));
}

TEST_F(DialectTest, IonosCopyMovesContentLanguageOnlyForReplace) {
  struct Case {
    const char* directive;
    bool moved;
  };
  // The directive is compared exactly: "replace" in lower case leaves the header where it was,
  // just as "COPY" does.
  const Case cases[] = {{"REPLACE", true}, {"replace", false}, {"COPY", false}};
  auto ionos = make<ionosBackendClient>("ionos");
  for (const Case& c : cases) {
    fake_->requests.clear();
    fake_->ResetRawHeaders();
    fake_->SetRawRequestHeaders({{"X-Amz-Metadata-Directive", {c.directive}}, {"content-language", {"de"}}});
    ASSERT_TRUE(ionos->CopyObject(ctx_, "bkt", "src", "bkt", "dst", {}, {}, {})) << c.directive;
    ASSERT_EQ(fake_->ops(), std::vector<std::string>{"CopyObjectWithMetadata"}) << "no condition: no HEAD";
    const Header& sent = fake_->requests[0].raw;
    EXPECT_EQ(sent.contains("X-Amz-Meta-Content-Language"), c.moved) << c.directive;
    // When nothing is moved, the header has to arrive under the spelling it was set with, here all
    // lower case.
    EXPECT_EQ(sent.contains("content-language"), !c.moved) << c.directive;
  }
}

TEST_F(DialectTest, IonosCopyDropsDatesThatAreNoIMFFixdate) {
  struct Case {
    const char* date;
    bool kept;
  };
  // An IMF-fixdate needs a two-digit day, a four-digit year and the literal "GMT". The other rows
  // break one of these, use another date form, or have the right shape but an hour of 25, which
  // shows that the values are checked along with the layout. The empty string counts as malformed
  // too.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},   {"Sun, 6 Nov 1994 08:49:37 GMT", false},
      {"Sunday, 06-Nov-94 08:49:37 GMT", false}, {"Sun Nov  6 08:49:37 1994", false},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false},  {"Sun, 06 Nov 1994 25:49:37 GMT", false},
      {"1994-11-06T08:49:37Z", false},           {"", false},
  };
  auto ionos = make<ionosBackendClient>("ionos");
  // One name is in lower case and the other in canonical form, so both spellings of a condition
  // header have to be recognised.
  for (const char* name : {"x-amz-copy-source-if-modified-since", "X-Amz-Copy-Source-If-Unmodified-Since"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.date);
      fake_->requests.clear();
      fake_->ResetRawHeaders();
      fake_->SetRawRequestHeaders({{name, {c.date}}});
      auto copied = ionos->CopyObject(ctx_, "bkt", "src", "bkt", "dst", {}, {}, {});
      // The valid date lies before the object was written: unmodified-since
      // fails there, while a malformed date disables its condition.
      const bool unmodified = std::string(name).find("Unmodified") != std::string::npos;
      if (unmodified && std::string(c.date) == cases[0].date) {
        EXPECT_EQ(errOf(copied), errCopyPreconditionUnmet);
        continue;
      }
      ASSERT_TRUE(copied) << copied.error().Message();
      // The last request is the copy in either case: a valid date brings a HEAD before it, while a
      // dropped one leaves the copy with no condition to test.
      const Header& sent = fake_->requests.back().raw;
      EXPECT_EQ(sent.contains(name), c.kept);
    }
  }
}

TEST_F(DialectTest, CopyConditionsAreTestedBeforeTheCopy) {
  const std::string etag = srcETag();
  struct Case {
    const char* name;
    Header raw;
    bool holds;
  };
  // Conditions come in pairs, one that holds and one that fails. The object was written while the
  // test runs, so 1994 is surely before it and 2100 surely after it: "modified since 1994" holds
  // and "modified since 2100" fails, and the reverse for unmodified-since.
  const Case cases[] = {
      {"if-match met", {{"x-amz-copy-source-if-match", {etag}}}, true},
      {"if-match not met", {{"x-amz-copy-source-if-match", {"other"}}}, false},
      {"if-none-match met", {{"X-Amz-Copy-Source-If-None-Match", {"other"}}}, true},
      {"if-none-match not met", {{"x-amz-copy-source-if-none-match", {etag}}}, false},
      {"modified since long ago", {{"x-amz-copy-source-if-modified-since", {"Sun, 06 Nov 1994 08:49:37 GMT"}}}, true},
      {"modified since later", {{"x-amz-copy-source-if-modified-since", {"Fri, 01 Jan 2100 00:00:00 GMT"}}}, false},
      {"unmodified since later", {{"x-amz-copy-source-if-unmodified-since", {"Fri, 01 Jan 2100 00:00:00 GMT"}}}, true},
      {"unmodified since long ago",
       {{"x-amz-copy-source-if-unmodified-since", {"Sun, 06 Nov 1994 08:49:37 GMT"}}},
       false},
  };
  // The clients are held through their common base so that one loop can put different classes
  // through the same conditions.
  std::vector<std::pair<std::string, std::shared_ptr<cmd::ObjectLayer>>> clients = {
      {"wasabi", make<wasabiBackendClient>("wasabi")},
      {"ionos", make<ionosBackendClient>("ionos")},
      {"exoscale", make<exoscaleBackendClient>("exoscale")},
      {"pilw", make<pilwBackendClient>("pilw")},
      {"dreamhost", make<dreamHostAndDigitalQuirksBackendClient>("dreamhost")},
  };
  for (const auto& [provider, client] : clients) {
    for (const Case& c : cases) {
      SCOPED_TRACE(provider + ": " + c.name);
      fake_->requests.clear();
      fake_->ResetRawHeaders();
      fake_->SetRawRequestHeaders(c.raw);
      // Copies write to "dst" alone, so "src" and the ETag read at the start stay valid for all
      // clients and conditions.
      auto copied = client->CopyObject(ctx_, "bkt", "src", "bkt", "dst", {}, {}, {});
      if (c.holds) {
        EXPECT_TRUE(copied) << copied.error().Message();
        EXPECT_EQ(fake_->ops(), (std::vector<std::string>{"HeadObject", "CopyObjectWithMetadata"}));
      } else {
        EXPECT_EQ(errOf(copied), errCopyPreconditionUnmet);
        EXPECT_EQ(fake_->ops(), std::vector<std::string>{"HeadObject"}) << "no copy is sent";
      }
    }
  }
  // A missing source ends the copy with the read's error; an empty value
  // or an empty list is no condition.
  auto wasabi = make<wasabiBackendClient>("wasabi");
  fake_->SetRawRequestHeaders({{"x-amz-copy-source-if-match", {"x"}}});
  // The raw condition makes the client read the source before copying, and that read is what
  // reports the missing object.
  EXPECT_TRUE(isA<cmd::ObjectNotFound>(errOf(wasabi->CopyObject(ctx_, "bkt", "nope", "bkt", "dst", {}, {}, {}))));
  for (const Header& none :
       {Header{{"x-amz-copy-source-if-match", {""}}}, Header{{"x-amz-copy-source-if-match", {}}}}) {
    fake_->ResetRawHeaders();
    fake_->SetRawRequestHeaders(none);
    fake_->requests.clear();
    EXPECT_TRUE(wasabi->CopyObject(ctx_, "bkt", "src", "bkt", "dst", {}, {}, {}));
    EXPECT_EQ(fake_->ops(), std::vector<std::string>{"CopyObjectWithMetadata"});
  }
}

TEST_F(DialectTest, OssTestsTheModifiedSinceConditionItDoesNotSend) {
  auto oss = make<ossBackendClient>("alibaba");
  // The header translation for OSS drops this condition, so the client has to decide it from a
  // HEAD of the source. With the date in 2100 the source is not newer and the copy must not be
  // sent; with 1994 it is sent without the condition.
  fake_->SetRawRequestHeaders({{"x-amz-copy-source-if-modified-since", {"Fri, 01 Jan 2100 00:00:00 GMT"}}});
  EXPECT_EQ(errOf(oss->CopyObject(ctx_, "bkt", "src", "bkt", "dst", {}, {}, {})), errCopyPreconditionUnmet);
  EXPECT_EQ(fake_->ops(), std::vector<std::string>{"HeadObject"});
  fake_->ResetRawHeaders();
  fake_->SetRawRequestHeaders({{"x-amz-copy-source-if-modified-since", {"Sun, 06 Nov 1994 08:49:37 GMT"}}});
  fake_->requests.clear();
  ASSERT_TRUE(oss->CopyObject(ctx_, "bkt", "src", "bkt", "dst", {}, {}, {}));
  ASSERT_EQ(fake_->ops(), (std::vector<std::string>{"HeadObject", "CopyObjectWithMetadata"}));
  // The condition was the sole raw header, so an empty set in the second request, the copy, shows
  // that it was removed and not renamed.
  EXPECT_TRUE(fake_->requests[1].raw.empty()) << "the condition itself is not sent";
}

TEST_F(DialectTest, OssRefusesNamesBeginningWithASlashBeforeAnyRequest) {
  auto oss = make<ossBackendClient>("alibaba");
  Upload up("data");
  const Error refused = errOf(oss->PutObject(ctx_, "bkt", "/k", *up, {}));
  ASSERT_TRUE(isA<cmd::ObjectNameInvalid>(refused));
  // Compares the whole error, so the bucket and the object have to be named as the caller gave
  // them.
  EXPECT_EQ(*errors::As<cmd::ObjectNameInvalid>(refused), (cmd::ObjectNameInvalid{.Bucket = "bkt", .Object = "/k"}));
  EXPECT_TRUE(isA<cmd::ObjectNameInvalid>(errOf(oss->DeleteObject(ctx_, "bkt", "/k", {}))));
  EXPECT_TRUE(fake_->requests.empty());
  Upload dir("");
  // Only a leading slash is refused. A name that ends in one, used here with an empty body, can be
  // written and deleted.
  EXPECT_TRUE(oss->PutObject(ctx_, "bkt", "dir/", *dir, {}));
  EXPECT_TRUE(oss->DeleteObject(ctx_, "bkt", "dir/", {}));
}

TEST_F(DialectTest, OssPreparesTheRawHeadersAndKeepsTheCallersOptions) {
  auto oss = make<ossBackendClient>("alibaba");
  // Of these three headers one survives, renamed to the OSS prefix. The streaming hash marker and
  // the standard storage class are both dropped on the way out.
  fake_->SetRawRequestHeaders({{"x-amz-meta-a", {"1"}},
                               {"X-Amz-Content-Sha256", {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}},
                               {"x-amz-storage-class", {"STANDARD"}}});
  // Puts a stale reply header in place, so that the check for an empty record after the put has
  // something to catch.
  fake_->GetRawResponseHeaders()["Etag"] = {"x"};
  cmd::ObjectOptions opts;
  opts.UserDefined = {{"content-encoding", "aws-chunked"}, {"X-Amz-Meta-K", "v"}};
  Upload up("data");
  auto put = oss->PutObject(ctx_, "bkt", "k", *up, opts);
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(fake_->requests[0].raw, (Header{{"X-Oss-Meta-A", {"1"}}}));
  EXPECT_TRUE(fake_->GetRawResponseHeaders().empty()) << "the reply record starts empty";
  EXPECT_FALSE(fake_->lastPut.UserMetadata.contains("content-encoding"));
  EXPECT_TRUE(fake_->lastPut.UserMetadata.contains("X-Amz-Meta-K"));
  EXPECT_TRUE(opts.UserDefined.contains("content-encoding")) << "the caller's options are not changed";

  // Same value under the canonical key. It shows that the drop goes by the exact spelling of the
  // key and not by the value "aws-chunked".
  opts.UserDefined = {{"Content-Encoding", "aws-chunked"}};
  Upload again("data");
  ASSERT_TRUE(oss->PutObject(ctx_, "bkt", "k", *again, opts));
  EXPECT_TRUE(fake_->lastPut.UserMetadata.contains("Content-Encoding")) << "only the lower-case key is dropped";
}

TEST_F(DialectTest, OssTurnsA304CopyIntoPreconditionFailed) {
  auto oss = make<ossBackendClient>("alibaba");
  // The failure is set for one operation by name and used up by the next such call. A 304 from the
  // server then gives the same error as a condition the client tested itself, so callers have one
  // error to handle. The 403 that follows shows that other failures keep their usual translation.
  fake_->FailNext("CopyObjectWithMetadata", s3client::ErrorResponse{.Code = "NotModified", .StatusCode = 304});
  EXPECT_EQ(errOf(oss->CopyObject(ctx_, "bkt", "src", "bkt", "dst", {}, {}, {})), errCopyPreconditionUnmet);
  fake_->FailNext("CopyObjectWithMetadata", s3client::ErrorResponse{.Code = "AccessDenied", .StatusCode = 403});
  EXPECT_TRUE(isA<cmd::PrefixAccessDenied>(errOf(oss->CopyObject(ctx_, "bkt", "src", "bkt", "dst", {}, {}, {}))));
}

// Pages are marked truncated unless the caller says otherwise, the last ones included. A lookup
// that went on for as long as IsTruncated is set would therefore ask past the scripted pages.
s3client::ListMultipartUploadsResult uploadsPage(const std::vector<std::pair<std::string, std::string>>& uploads,
                                                 std::string nextKey, std::string nextID, bool truncated = true) {
  s3client::ListMultipartUploadsResult r;
  for (auto& [key, id] : uploads) r.Uploads.push_back({.Key = key, .UploadID = id});
  r.NextKeyMarker = std::move(nextKey);
  r.NextUploadIDMarker = std::move(nextID);
  r.IsTruncated = truncated;
  return r;
}

TEST_F(DialectTest, UploadLookupPagesToTheIdAndTestsTheName) {
  struct Case {
    const char* name;
    std::vector<s3client::ListMultipartUploadsResult> pages;
    size_t listings;   // requests before the answer
    bool withName;     // the answer of A1 (exoscale)
    bool withoutName;  // the answer of A2 (dreamhost)
  };
  // The lookup stops at the page that lists the ID. With the name check on, the object name must
  // also be on that page, though not on the same entry: {"obj", "other"} with {"x", "ID"} passes.
  // An empty page in the middle does not end the search while its markers still lead on.
  const Case cases[] = {
      {"id on the third page",
       {uploadsPage({{"a", "1"}}, "a", "1"), uploadsPage({}, "bkt", "2"), uploadsPage({{"obj", "ID"}}, "", "")},
       3,
       true,
       true},
      {"id on another object's entry, the name on this page",
       {uploadsPage({{"obj", "other"}, {"x", "ID"}}, "", "")},
       1,
       true,
       true},
      {"id listed, name on no page", {uploadsPage({{"x", "ID"}}, "", "")}, 1, false, true},
      {"empty markers end the lookup despite truncation", {uploadsPage({{"a", "1"}}, "", "", true)}, 1, false, false},
  };
  for (const Case& c : cases) {
    for (bool checkName : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (checkName ? " (A1)" : " (A2)"));
      size_t asked = 0;
      fake_->uploadPages = [&](const std::string& key, const std::string& id) {
        // From the second request on, both markers have to be those of the page just given. A
        // client that sent the key marker without the upload ID marker would fail here.
        if (asked > 0) {
          EXPECT_EQ(key, c.pages[asked - 1].NextKeyMarker);
          EXPECT_EQ(id, c.pages[asked - 1].NextUploadIDMarker);
        }
        // at() throws when more pages are asked for than were scripted, so a lookup that runs on
        // ends the test instead of reading past the vector.
        return c.pages.at(asked++);
      };
      fake_->requests.clear();
      Error err = lookUpUpload(ctx_, *make<s3BackendClient>("x"), "bkt", "obj", "ID", checkName);
      EXPECT_EQ(fake_->count("ListPaginatedMultipartUploads"), c.listings);
      const bool ok = checkName ? c.withName : c.withoutName;
      EXPECT_EQ(!err, ok) << err.Message();
      // Two failures are told apart. If the ID was listed but the name was not, the object is
      // reported as not found; if the ID was never listed, the upload ID itself is invalid. The
      // last page having "ID" as its single entry marks the first kind.
      if (!ok && c.pages.back().Uploads.size() == 1 && c.pages.back().Uploads[0].UploadID == "ID") {
        EXPECT_EQ(*errors::As<cmd::ObjectNotFound>(err), (cmd::ObjectNotFound{.Bucket = "bkt", .Object = "obj"}));
      } else if (!ok) {
        EXPECT_EQ(*errors::As<cmd::InvalidUploadID>(err), cmd::InvalidUploadID{.UploadID = "ID"});
      }
    }
  }
}

TEST_F(DialectTest, UploadLookupEndsOnAFailedOrStuckListing) {
  auto client = make<s3BackendClient>("x");
  // The return type is spelled out because the body returns nothing but an Unexpected, from which
  // the Result type could not be deduced.
  fake_->uploadPages = [](const std::string&, const std::string&) -> Result<s3client::ListMultipartUploadsResult> {
    return Unexpected(s3client::ErrorResponse{.Code = "SlowDown", .StatusCode = 503});
  };
  Error failed = lookUpUpload(ctx_, *client, "bkt", "obj", "ID", true);
  EXPECT_FALSE(isA<cmd::InvalidUploadID>(failed)) << "a passing fault is not a lost upload";
  // The service's error has to stay reachable in the answer, so that its code can still be read.
  ASSERT_NE(s3client::AsErrorResponse(failed), nullptr);
  EXPECT_EQ(s3client::AsErrorResponse(failed)->Code, "SlowDown");

  struct Case {
    const char* name;
    std::function<s3client::ListMultipartUploadsResult(const std::string&)> page;
  };
  // Neither listing ever shows the ID. In the first, the second request asks with "a" and gets "a"
  // back. In the second, the markers run "a", "bkt", "a", so each differs from the one before it;
  // comparing with the previous marker alone would loop for ever, and the repeat shows in the
  // third reply. Hence the limit of three requests.
  const Case cases[] = {
      {"the markers asked with", [](const std::string& key) { return uploadsPage({}, key.empty() ? "a" : key, "1"); }},
      {"two markers in turn",
       [](const std::string& key) {
         return uploadsPage({{"z", "9"}}, key == "a" ? "bkt" : "a", "1");
       }},
  };
  for (const Case& c : cases) {
    fake_->requests.clear();
    fake_->uploadPages = [&](const std::string& key, const std::string&) { return c.page(key); };
    EXPECT_EQ(lookUpUpload(ctx_, *client, "bkt", "obj", "ID", false), errUploadListingStuck) << c.name;
    EXPECT_LE(fake_->count("ListPaginatedMultipartUploads"), 3u) << c.name;
  }
}

// Numbers the parts in sequence from firstNumber and leaves IsTruncated unset. What tells a full
// page from the last one is therefore the number of parts against maxParts.
s3client::ListObjectPartsResult partsPage(const std::vector<int64_t>& sizes, int firstNumber, int maxParts, int next) {
  s3client::ListObjectPartsResult r;
  for (size_t i = 0; i < sizes.size(); ++i) {
    r.ObjectParts.push_back({.PartNumber = firstNumber + static_cast<int64_t>(i), .ETag = "e", .Size = sizes[i]});
  }
  r.MaxParts = maxParts;
  r.NextPartNumberMarker = next;
  return r;
}

TEST_F(DialectTest, PartSizeCheckPagesAndRefusesSmallParts) {
  const int64_t five = 5 * kMiB;
  struct Case {
    const char* name;
    std::vector<s3client::ListObjectPartsResult> pages;
    size_t listings;
    bool tooSmall;
  };
  const std::vector<int64_t> thousand(1000, five);
  // Every part but the last of the whole upload must have at least 5,242,880 bytes; the last may
  // be smaller. Last means across pages: a single 1-byte part on page two is fine, but {1, 5 MiB}
  // there is refused. A page with as many parts as MaxParts asks for another. Zero parts with
  // MaxParts 0 would look full as well, yet has to end the listing.
  const Case cases[] = {
      {"5,242,880 5,242,879 1", {partsPage({five, five - 1, 1}, 1, 1000, 3)}, 1, true},
      {"5,242,880 5,242,880 1", {partsPage({five, five, 1}, 1, 1000, 3)}, 1, false},
      {"one part of 1 byte", {partsPage({1}, 1, 1000, 1)}, 1, false},
      {"no parts", {partsPage({}, 1, 1000, 0)}, 1, false},
      {"a full page asks for the next",
       {partsPage(thousand, 1, 1000, 1000), partsPage({1}, 1001, 1000, 1001)},
       2,
       false},
      {"a small part on the second page",
       {partsPage(thousand, 1, 1000, 1000), partsPage({1, five}, 1001, 1000, 1002)},
       2,
       true},
      {"999 parts end the listing", {partsPage(std::vector<int64_t>(999, five), 1, 1000, 999)}, 1, false},
      {"an empty page with MaxParts 0 ends it", {partsPage({}, 1, 0, 0)}, 1, false},
  };
  for (const Case& c : cases) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (strict ? " (B2)" : " (B1)"));
      size_t asked = 0;
      fake_->partPages = [&](int64_t marker) {
        if (asked > 0) {
          // The next page has to be asked for with the marker the last page gave.
          EXPECT_EQ(marker, c.pages[asked - 1].NextPartNumberMarker);
        }
        return c.pages.at(asked++);
      };
      fake_->requests.clear();
      Error err = checkPartSizes(ctx_, *make<s3BackendClient>("x"), "bkt", "obj", "ID", {}, strict);
      EXPECT_EQ(fake_->count("ListObjectParts"), c.listings);
      if (c.tooSmall) {
        ASSERT_TRUE(isA<cmd::PartTooSmall>(err));
        // This check does not say which part was too small; the OSS completion fills the fields
        // in.
        EXPECT_EQ(*errors::As<cmd::PartTooSmall>(err), cmd::PartTooSmall{}) << "every field empty";
      } else {
        EXPECT_FALSE(err) << err.Message();
      }
    }
  }
}

TEST_F(DialectTest, PartSizeCheckOnFailedOrStuckListings) {
  auto client = make<s3BackendClient>("x");
  const int64_t five = 5 * kMiB;
  // A listing that fails at once: B1 completes as if there were no parts,
  // B2 answers the failure.
  fake_->partPages = [](int64_t) -> Result<s3client::ListObjectPartsResult> {
    return Unexpected(s3client::ErrorResponse{.Code = "InternalError", .StatusCode = 500});
  };
  EXPECT_FALSE(checkPartSizes(ctx_, *client, "bkt", "o", "ID", {}, false));
  EXPECT_TRUE(checkPartSizes(ctx_, *client, "bkt", "o", "ID", {}, true));

  // Full pages whose next marker never moves: B1 checks what it has, B2
  // answers an error, both after one request.
  for (const int64_t small : {int64_t{1}, five}) {
    // Two parts with a limit of two make a full page, and its next marker, 0, does not advance.
    // With {1, 5 MiB} the lenient run still finds the small part, since it is not the last one;
    // with two parts of 5 MiB it finds no fault.
    fake_->partPages = [&](int64_t) { return partsPage({small, five}, 1, 2, 0); };
    fake_->requests.clear();
    Error lenient = checkPartSizes(ctx_, *client, "bkt", "o", "ID", {}, false);
    EXPECT_EQ(isA<cmd::PartTooSmall>(lenient), small == 1);
    EXPECT_EQ(checkPartSizes(ctx_, *client, "bkt", "o", "ID", {}, true), errPartListingStuck);
    // One request for the lenient run and one for the strict run.
    EXPECT_EQ(fake_->count("ListObjectParts"), 2u);
  }
}

TEST_F(DialectTest, CompletionsCheckBeforeSending) {
  // The fake's own part listing over a real upload of the fake.
  auto upload = [&](const std::vector<int64_t>& sizes) {
    auto started = fake_->InitiateMultipartUpload("bkt", "obj", {});
    EXPECT_TRUE(started);
    std::vector<cmd::CompletePart> parts;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string data(static_cast<size_t>(sizes[i]), 'x');
      io::StringReader body(data);
      auto part = fake_->PutObjectPart("bkt", "obj", started->UploadID, body, static_cast<int64_t>(i + 1), "", "",
                                       sizes[i], {});
      EXPECT_TRUE(part);
      parts.push_back({.PartNumber = static_cast<int64_t>(i + 1), .ETag = part->ETag});
    }
    fake_->requests.clear();
    return std::pair{started->UploadID, parts};
  };
  const int64_t five = 5 * kMiB;
  struct Case {
    std::string provider;
    std::shared_ptr<cmd::ObjectLayer> client;
    std::vector<std::string> before;  // requests before the completion
  };
  const std::vector<Case> cases = {
      {"ionos", make<ionosBackendClient>("ionos"), {"ListObjectParts"}},
      {"huawei", make<huaweiBackendClient>("huawei"), {"ListObjectParts"}},
      {"dreamhost",
       make<dreamHostAndDigitalQuirksBackendClient>("dreamhost"),
       {"ListPaginatedMultipartUploads", "ListObjectParts"}},
      {"exoscale", make<exoscaleBackendClient>("exoscale"), {"ListPaginatedMultipartUploads"}},
      {"pilw", make<pilwBackendClient>("pilw"), {"ListPaginatedMultipartUploads"}},
      {"alibaba", make<ossBackendClient>("alibaba"), {"ListObjectParts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    // The clients whose list ends in a part listing refuse small parts themselves. The others look
    // up the upload and nothing more, so for them the completion is sent even with a part one byte
    // short.
    const bool checksSizes = c.before.back() == "ListObjectParts";
    auto [small, smallParts] = upload({five, five - 1, 1});
    auto done = c.client->CompleteMultipartUpload(ctx_, "bkt", "obj", small, smallParts, {});
    EXPECT_EQ(fake_->count("CompleteMultipartUpload"), checksSizes ? 0u : 1u);
    if (checksSizes) {
      EXPECT_TRUE(isA<cmd::PartTooSmall>(errOf(done)));
    }
    auto [fine, fineParts] = upload({five, five, 1});
    ASSERT_TRUE(c.client->CompleteMultipartUpload(ctx_, "bkt", "obj", fine, fineParts, {}));
    std::vector<std::string> want = c.before;
    want.push_back("CompleteMultipartUpload");
    // The OSS client ends with the completion itself, while the other clients read the finished
    // object afterwards.
    if (c.provider != "alibaba") want.push_back("HeadObject");
    EXPECT_EQ(fake_->ops(), want) << "the extra requests of one completion";
  }
  // OSS names the small part and sends the ETags upper case.
  auto oss = make<ossBackendClient>("alibaba");
  // The small part is the second of three, so it is not excused as the last one and has to be
  // reported under number 2, index 1 in the vector.
  auto [id, parts] = upload({five, 1, five});
  auto refused = oss->CompleteMultipartUpload(ctx_, "bkt", "obj", id, parts, {});
  // Held in a variable for as long as the pointer that errors::As returns is in use below.
  const Error refusedErr = errOf(refused);
  const auto* small = errors::As<cmd::PartTooSmall>(refusedErr);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->PartSize, 1);
  EXPECT_EQ(small->PartNumber, 2);
  EXPECT_EQ(small->PartETag, parts[1].ETag + "-1");
  // A single part is also the last part, so 1 byte is accepted and the completion goes through,
  // which lets the sent ETags be examined.
  auto [one, onePart] = upload({1});
  auto done = oss->CompleteMultipartUpload(ctx_, "bkt", "obj", one, onePart, {});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(fake_->lastCompletion.Parts[0].ETag, ascii::ToUpper(onePart[0].ETag));
  EXPECT_EQ(done->Name, "obj");
}

TEST_F(DialectTest, V2ListingsFromV1Markers) {
  for (const char* k : {"k1", "k5", "k6", "k7", "k8", "k9"}) putObject(k, k);
  struct Case {
    const char* token;
    const char* startAfter;
    const char* marker;
  };
  // The V1 marker is the continuation token if there is one, otherwise start-after. With token
  // "k7" and start-after "k5" the listing goes on after "k7" and gives "k8"; "k9" remains, so the
  // page is still truncated. The reply echoes the token alone, never start-after.
  const Case cases[] = {{"", "k5", "k5"}, {"k7", "k5", "k7"}, {"", "", ""}};
  std::vector<std::pair<std::string, std::shared_ptr<cmd::ObjectLayer>>> clients = {
      {"pilw", make<pilwBackendClient>("pilw")},
      {"huawei", make<huaweiBackendClient>("huawei")},
      {"dreamhost", make<dreamHostAndDigitalQuirksBackendClient>("dreamhost")},
      {"alibaba", make<ossBackendClient>("alibaba")},
  };
  for (const auto& [provider, client] : clients) {
    for (const Case& c : cases) {
      SCOPED_TRACE(provider + " token " + c.token + " start-after " + c.startAfter);
      fake_->requests.clear();
      // A limit of one key keeps each page truncated, and the prefix "k" keeps "src" and objects
      // left by other cases out of it.
      auto page = client->ListObjectsV2(ctx_, "bkt", "k", c.token, "", 1, true, c.startAfter);
      ASSERT_TRUE(page) << page.error().Message();
      EXPECT_EQ(fake_->ops(), std::vector<std::string>{"ListPaginatedObjectsV1"});
      EXPECT_EQ(fake_->lastMarker, c.marker);
      EXPECT_EQ(page->ContinuationToken, c.token);
      ASSERT_EQ(page->Objects.size(), 1u);
      EXPECT_TRUE(page->IsTruncated);
      EXPECT_EQ(page->NextContinuationToken, page->Objects[0].Name) << "the V1 page's next marker";
    }
  }
  // A truncated page without a next marker goes on from its last entry.
  struct Truncated {
    std::vector<std::string> objects;
    std::vector<std::string> prefixes;
    const char* next;
  };
  // The last entry is the greater of the last object and the last common prefix. For "a" and "b/"
  // it is "b/", for "c" and "b/" it is "c". Going on from the object alone in the first of these
  // would list "b/" a second time.
  const Truncated truncated[] = {{{"a", "c"}, {}, "c"}, {{"a"}, {"b/"}, "b/"}, {{"c"}, {"b/"}, "c"}};
  for (const Truncated& t : truncated) {
    fake_->v1Pages = [&](const std::string&) {
      s3client::ListBucketResult r;
      for (const std::string& o : t.objects) r.Contents.push_back({.Key = o});
      for (const std::string& p : t.prefixes) r.CommonPrefixes.push_back({p});
      r.IsTruncated = true;
      return r;
    };
    auto page = make<pilwBackendClient>("pilw")->ListObjectsV2(ctx_, "bkt", "", "", "/", 2, false, "");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->NextContinuationToken, t.next);
  }
  // The hook refers to the loop's variable, which is gone now, so it is removed before the fake is
  // used again.
  fake_->v1Pages = nullptr;

  fake_->requests.clear();
  ASSERT_TRUE(make<exoscaleBackendClient>("exoscale")->ListObjectsV2(ctx_, "bkt", "", "", "", 1, false, ""));
  EXPECT_EQ(fake_->ops(), std::vector<std::string>{"ListPaginatedObjectsV2"}) << "exoscale lists V2 itself";
}

}  // namespace
}  // namespace vorerero::bridge::router
