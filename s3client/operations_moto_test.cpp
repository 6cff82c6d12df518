// The S3Client operations against a real S3 server on loopback
// (moto_server): uploads of every kind round-trip with the right ETags,
// ranged reads, copies, listings across pages, removal in batches, and
// multipart listings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/client.h"
#include "s3client/stat.h"
#include "s3client/testing/moto_suite.h"
#include "s3client/utils.h"

namespace s3client {
namespace {

using vorerero::Context;
namespace io = vorerero::io;
namespace digest = vorerero::digest;

// Drives a Client through uploads, reads, copies, listings and removals and compares what comes
// back with data the tests can work out for themselves. Large bodies come from patternReader,
// which makes the same bytes again for the same size and seed, so hexMD5 can give the digest of a
// whole body or of one part without keeping it. Each test creates its own buckets first, then
// fills them through put or direct calls. Listings arrive through queues that drain empties, with
// failures carried as items.
constexpr int64_t kMiB = 1 << 20;

// Deterministic bytes of a given length, produced as they are read.
class patternReader final : public io::Reader {
 public:
  // The xorshift steps in Read would yield zeros forever from a state of zero; the + 1 lets seed 0
  // start at 1.
  patternReader(int64_t size, uint64_t seed) : left_(size), state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Clamped to what is left, so a finished reader returns 0, which md5Of takes as the end of the
    // stream.
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    // The state moves on once per byte, not once per call, so the sequence is the same however the
    // reads are split.
    for (size_t i = 0; i < n; ++i) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      buf[i] = static_cast<char>(state_);
    }
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
  uint64_t state_;
};

// Returns the raw 16 digest bytes, not hex; callers encode them. The reader is used up afterwards.
std::string md5Of(io::Reader& r) {
  digest::Hasher h(digest::Algorithm::kMD5);
  std::vector<char> buf(1 << 20);
  while (true) {
    auto n = r.Read(buf);
    EXPECT_TRUE(n) << n.error().Message();
    // A failed read ends the loop too, so the digest then covers a prefix, but the expectation
    // above has already failed the test.
    if (!n || *n == 0) break;
    h.Update(std::string_view(buf.data(), *n));
  }
  return h.Sum();
}

// Digest of a window of the pattern: skip bytes are passed over, then length bytes are hashed, or
// the rest when length is negative. For size 5 MiB + 1, skip 5 MiB and length 1 it covers just the
// last byte.
std::string hexMD5(int64_t size, uint64_t seed, int64_t skip = 0, int64_t length = -1) {
  patternReader all(size, seed);
  io::DiscardWriter discard;
  if (skip > 0) {
    // The skipped bytes must still be generated, because the state at an offset is reached only by
    // stepping through the bytes before it.
    EXPECT_TRUE(io::CopyN(discard, all, skip));
  }
  if (length < 0) return vorerero::encoding::HexEncode(md5Of(all));
  io::LimitReader part(all, length);
  return vorerero::encoding::HexEncode(md5Of(part));
}

class OperationsMotoTest : public testing::MotoSuite {
 protected:
  static void makeBucket(Client& c, const std::string& bucket) {
    // An Error tests true when it holds a failure, so ASSERT_FALSE means success here and in the
    // other calls that return an Error. The assertion leaves this helper, not the test that called
    // it.
    ASSERT_FALSE(c.MakeBucket(Context::Background(), bucket, {})) << bucket;
  }

  // Stores data in one request with its exact length. It returns void because ASSERT macros need
  // that; a failed put is reported, but the calling test runs on.
  static void put(Client& c, const std::string& bucket, const std::string& key, const std::string& data,
                  const PutObjectOptions& opts = {}) {
    io::StringReader body(data);
    auto info = c.PutSingleObject(bucket, key, body, "", "", static_cast<int64_t>(data.size()), opts);
    ASSERT_TRUE(info) << key << ": " << info.error().Message();
  }

  // Gives the whole object as a string. A failure to open it is recorded and returns ""; a failure
  // while reading also returns "", so callers have to compare the result with a non-empty text to
  // notice it.
  static std::string get(Client& c, const std::string& bucket, const std::string& key,
                         const GetObjectOptions& opts = {}) {
    auto reply = c.GetObjectWithRange(bucket, key, opts);
    EXPECT_TRUE(reply) << key << ": " << reply.error().Message();
    if (!reply) return "";
    auto data = io::ReadAll(*reply->Body);
    (void)reply->Body->Close();
    return data ? *data : "";
  }

  // Blocks until the queue is closed and empty. Failures come as items with Err set, so callers
  // check Err before they use an item.
  static std::vector<ObjectInfo> drain(const Queue<ObjectInfo>& q) {
    std::vector<ObjectInfo> out;
    while (auto item = q->Recv()) out.push_back(std::move(*item));
    return out;
  }
};

TEST_F(OperationsMotoTest, UploadsRoundTripWithTheirETags) {
  Client c = client();
  makeBucket(c, "round-trips");
  enum class kind { single, chunked, multipart };
  // The sizes cover an empty body, a single byte, one byte more than a 5 MiB part, and a body that
  // fills four parts of 16 MiB exactly.
  const int64_t sizes[] = {0, 1, 5 * kMiB + 1, 64 * kMiB};
  uint64_t seed = 0;
  for (kind k : {kind::single, kind::chunked, kind::multipart}) {
    for (int64_t size : sizes) {
      // A new seed for each upload gives the non-empty bodies different contents, so a reply with
      // another upload's data fails the digest check.
      ++seed;
      const std::string key = fmt::format("k{}/{}", static_cast<int>(k), size);
      SCOPED_TRACE(key);
      const std::string md5 = hexMD5(size, seed);
      // Single and chunked uploads have the MD5 of the content as their ETag; the multipart branch
      // replaces this value.
      std::string want = md5;
      patternReader body(size, seed);
      if (k == kind::single) {
        auto info = c.PutSingleObject("round-trips", key, body, "", "", size, {});
        ASSERT_TRUE(info) << info.error().Message();
        EXPECT_EQ(info->ETag, md5);
        EXPECT_EQ(info->Size, size);
      } else if (k == kind::chunked) {
        auto info = c.PutChunkedObject(Context::Background(), "round-trips", key, {}, body, size, {});
        ASSERT_TRUE(info) << info.error().Message();
        EXPECT_EQ(info->ETag, md5);
      } else {
        auto started = c.InitiateMultipartUpload("round-trips", key, {});
        ASSERT_TRUE(started) << started.error().Message();
        // 64 MiB goes as 4 parts of 16 MiB; 5 MiB + 1 goes as 5 MiB and then 1 byte. S3 wants at
        // least 5 MiB in every part but the last.
        const int64_t partSize = size > 16 * kMiB ? 16 * kMiB : 5 * kMiB;
        CompleteMultipartUpload parts;
        std::string partDigests;
        int64_t sent = 0;
        // The condition is tested after the body so that a size of 0 still sends one empty part
        // and the upload has something to complete.
        do {
          const int64_t n = std::min(partSize, size - sent);
          // The limit is laid over the shared body, so each part goes on where the one before
          // stopped.
          io::LimitReader part(body, n);
          auto up = c.PutObjectPart("round-trips", key, started->UploadID, part,
                                    static_cast<int64_t>(parts.Parts.size()) + 1, "", "", n, {});
          ASSERT_TRUE(up) << up.error().Message();
          // Recomputes the digest of just this part, n bytes from offset sent; sent must therefore
          // be raised after this check.
          EXPECT_EQ(up->ETag, hexMD5(size, seed, sent, n));
          // The digests are joined as raw bytes, because the final ETag is computed over those and
          // not over their hex text.
          partDigests += *vorerero::encoding::HexDecode(up->ETag);
          parts.Parts.push_back({.PartNumber = up->PartNumber, .ETag = up->ETag});
          sent += n;
        } while (sent < size);
        auto done = c.CompleteMultipartUpload("round-trips", key, started->UploadID, parts);
        ASSERT_TRUE(done) << done.error().Message();
        // A multipart ETag is the MD5 of the joined part digests, a dash and the number of parts,
        // so the 64 MiB upload ends in "-4".
        want = fmt::format("{}-{}", vorerero::encoding::HexEncode(digest::MD5(partDigests)), parts.Parts.size());
        EXPECT_EQ(done->ETag, want);
        EXPECT_EQ(done->Key, key);
      }

      auto reply = c.GetObjectWithRange("round-trips", key, {});
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_EQ(reply->Info.ETag, want);
      EXPECT_EQ(reply->Info.Size, size);
      EXPECT_EQ(reply->Info.TotalSize, size);
      // Compared with the MD5 of the content for multipart too, since that upload's ETag says
      // nothing direct about the whole body.
      EXPECT_EQ(vorerero::encoding::HexEncode(md5Of(*reply->Body)), md5);
      EXPECT_FALSE(reply->Body->Close());
    }
  }
}

TEST_F(OperationsMotoTest, DirectStreamedUploadRoundTrips) {
  Client c = client();
  makeBucket(c, "direct");
  const int64_t size = 5 * kMiB + 1;
  patternReader body(size, 99);
  auto resp =
      c.DoChunkedUpload({.BucketName = "direct", .ObjectName = "d/o", .ContentBody = &body, .ContentLength = size});
  ASSERT_TRUE(resp) << resp.error().Message();
  // The call hands back the plain HTTP reply, so the status is checked here instead of being
  // turned into an error.
  EXPECT_EQ(resp->StatusCode, 200);
  (void)resp->Body->Close();
  auto reply = c.GetObjectWithRange("direct", "d/o", {});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->Info.Size, size);
  EXPECT_EQ(vorerero::encoding::HexEncode(md5Of(*reply->Body)), hexMD5(size, 99));
  EXPECT_FALSE(reply->Body->Close());
}

TEST_F(OperationsMotoTest, RangedAndSuffixReads) {
  Client c = client();
  makeBucket(c, "ranges");
  std::string data;
  // Letters repeat every 26 bytes, which makes a read that is off by one show up as different
  // text.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  put(c, "ranges", "obj", data);
  struct Case {
    int64_t start, end;
    std::string want;
  };
  // Both ends are inclusive, so 10 to 19 is ten bytes. A start of 0 with a negative end means the
  // last bytes (995 to 999 for -5), an end of 0 after a positive start means up to the end, and 0
  // with 0 is the first byte alone.
  const Case cases[] = {
      {10, 19, data.substr(10, 10)},
      {0, -5, data.substr(995)},
      {990, 0, data.substr(990)},
      {0, 0, data.substr(0, 1)},
  };
  for (const auto& k : cases) {
    GetObjectOptions o;
    ASSERT_FALSE(o.SetRange(k.start, k.end));
    auto reply = c.GetObjectWithRange("ranges", "obj", o);
    ASSERT_TRUE(reply) << reply.error().Message();
    // Size counts the bytes of the range, while TotalSize stays that of the whole object.
    EXPECT_EQ(reply->Info.Size, static_cast<int64_t>(k.want.size())) << k.start << " " << k.end;
    EXPECT_EQ(reply->Info.TotalSize, 1000);
    EXPECT_EQ(*io::ReadAll(*reply->Body), k.want);
    (void)reply->Body->Close();
  }

  // The seekable reader: sequential reads, seeks, reads at offsets.
  auto obj = c.GetObject(Context::Background(), "ranges", "obj", {});
  ASSERT_TRUE(obj);
  // The second argument is the origin: 0 counts from the start, 2 from the end. So -3 from the end
  // below lands on 997.
  ASSERT_EQ(*(*obj)->Seek(100, 0), 100);
  char buf[5];
  ASSERT_EQ(*(*obj)->Read(buf), 5u);
  EXPECT_EQ(std::string(buf, 5), data.substr(100, 5));
  ASSERT_EQ(*(*obj)->Seek(0, 0), 0);
  ASSERT_EQ(*(*obj)->Read(buf), 5u);
  EXPECT_EQ(std::string(buf, 5), data.substr(0, 5));
  // Reads at an absolute offset; the seek that follows counts from the end and so does not depend
  // on the position this leaves.
  ASSERT_EQ(*(*obj)->ReadAt(buf, 500), 5u);
  EXPECT_EQ(std::string(buf, 5), data.substr(500, 5));
  ASSERT_EQ(*(*obj)->Seek(-3, 2), 997);
  // Three bytes remain after 997, so the five-byte buffer is filled in part, and the next read
  // gives 0.
  ASSERT_EQ(*(*obj)->Read(buf), 3u);
  EXPECT_EQ(std::string(buf, 3), data.substr(997));
  EXPECT_EQ(*(*obj)->Read(buf), 0u);
  EXPECT_EQ((*obj)->Stat()->Size, 1000);
  // At exactly the end a read is the end of the stream, and the reader
  // goes on.
  ASSERT_EQ(*(*obj)->Seek(1000, 0), 1000);
  auto atEnd = (*obj)->Read(buf);
  ASSERT_TRUE(atEnd) << atEnd.error().Message();
  EXPECT_EQ(*atEnd, 0u);
  ASSERT_EQ(*(*obj)->Seek(-2, 2), 998);
  ASSERT_EQ(*(*obj)->Read(buf), 2u);
  EXPECT_EQ(std::string(buf, 2), data.substr(998));
  EXPECT_FALSE((*obj)->Close());
}

TEST_F(OperationsMotoTest, StatCopyAndMetadataDirectives) {
  Client c = client();
  makeBucket(c, "copies");
  put(c, "copies", "src", "source data",
      PutObjectOptions{.UserMetadata = {{"color", "red"}}, .ContentType = "text/plain"});

  auto head = c.HeadObject(Context::Background(), "copies", "src");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->ContentType, "text/plain");
  // The key was stored as "color" and comes back in canonical header form.
  EXPECT_EQ(head->UserMetadata["Color"], "red");
  EXPECT_EQ(head->Size, 11);

  struct Case {
    std::string directive;  // "" sends none: the provider copies
    std::string color;
    std::string type;
  };
  // The new color and type are sent with COPY as well, where they must have no effect; they count
  // only with REPLACE.
  const Case cases[] = {{"", "red", "text/plain"}, {"COPY", "red", "text/plain"}, {"REPLACE", "blue", "image/png"}};
  for (const auto& k : cases) {
    // The raw headers go on a copy with records of its own, so that c, used for the checks below,
    // does not send them.
    Client copy = c;
    copy.ResetRawHeaders();
    if (!k.directive.empty()) {
      copy.SetRawRequestHeaders({{"X-Amz-Metadata-Directive", {k.directive}},
                                 {"X-Amz-Meta-Color", {"blue"}},
                                 {"Content-Type", {"image/png"}}});
    }
    const std::string dst = "dst-" + k.directive;
    auto copied = copy.CopyObjectWithMetadata("copies", dst, "/copies/src");
    ASSERT_TRUE(copied) << copied.error().Message();
    EXPECT_EQ(copied->ETag, head->ETag);
    auto st = c.StatObject(Context::Background(), "copies", dst, {});
    ASSERT_TRUE(st);
    EXPECT_EQ(st->UserMetadata["Color"], k.color) << k.directive;
    EXPECT_EQ(st->ContentType, k.type) << k.directive;
    EXPECT_EQ(get(c, "copies", dst), "source data");
  }

  auto missing = c.HeadObject(Context::Background(), "copies", "missing");
  ASSERT_FALSE(missing);
  // A HEAD reply has no body to carry an error code, so this code cannot have been read from an
  // error document.
  EXPECT_EQ(ToErrorResponse(missing.error()).Code, "NoSuchKey");
  EXPECT_EQ(ToErrorResponse(c.CopyObjectWithMetadata("copies", "x", "").error()).Message,
            "Object source cannot be empty.");
}

TEST_F(OperationsMotoTest, BucketOperations) {
  Client c = client();
  // An absent bucket is a plain false, not an error, whereas HeadBucket on the next line reports
  // it as one.
  EXPECT_FALSE(*c.BucketExists(Context::Background(), "ops-bucket"));
  EXPECT_EQ(ToErrorResponse(c.HeadBucket("ops-bucket")).Code, "NoSuchBucket");
  ASSERT_FALSE(c.MakeBucket(Context::Background(), "ops-bucket", {}));
  // A bucket made without a region is remembered under the default one. The second half of the
  // pair, used further down, tells whether there is an entry.
  EXPECT_EQ(c.bucketLocCache().Get("ops-bucket").first, "us-east-1");
  ASSERT_FALSE(c.MakeBucket(Context::Background(), "ops-north", MakeBucketOptions{.Region = "eu-north-1"}));
  EXPECT_EQ(*client().GetBucketLocation(Context::Background(), "ops-north"), "eu-north-1");
  EXPECT_TRUE(*c.BucketExists(Context::Background(), "ops-bucket"));
  EXPECT_FALSE(c.HeadBucket("ops-bucket"));
  auto buckets = c.ListBuckets(Context::Background());
  ASSERT_TRUE(buckets);
  // Looks for one name instead of comparing the list, because ops-bucket exists at this point as
  // well.
  EXPECT_TRUE(std::any_of(buckets->begin(), buckets->end(), [](const BucketInfo& b) { return b.Name == "ops-north"; }));

  put(c, "ops-bucket", "k", "v");
  // The bucket still holds "k", so the first removal is refused; it succeeds once the object is
  // gone and then drops the cached region.
  EXPECT_EQ(ToErrorResponse(c.RemoveBucket(Context::Background(), "ops-bucket")).Code, "BucketNotEmpty");
  EXPECT_FALSE(c.RemoveObject(Context::Background(), "ops-bucket", "k", {}));
  EXPECT_FALSE(c.RemoveBucket(Context::Background(), "ops-bucket"));
  EXPECT_FALSE(c.bucketLocCache().Get("ops-bucket").second);
  EXPECT_FALSE(*c.BucketExists(Context::Background(), "ops-bucket"));
}

TEST_F(OperationsMotoTest, ListingsAcrossPages) {
  Client c = client();
  makeBucket(c, "listings");
  // Kept in listing order, since the recursive cases compare against this vector as it stands. The
  // space and plus in the last key check that names survive URL encoding.
  const std::vector<std::string> keys = {"a/1", "a/2", "a/3", "a/b/4", "b/5", "c", "d e+f"};
  for (const auto& k : keys) put(c, "listings", k, k);

  struct Case {
    ListObjectsOptions opts;
    std::vector<std::string> want;  // keys and then prefixes of each page, in order
  };
  // A limit of 2 over seven keys needs four pages. Without recursion "a/b/4" folds into "a/b/",
  // and in the last case the prefixes follow the objects of their page although "a/" sorts before
  // "c".
  const Case cases[] = {
      {{.Recursive = true, .MaxKeys = 2}, keys},
      {{.Recursive = true, .MaxKeys = 2, .UseV1 = true}, keys},
      {{.Prefix = "a/", .Recursive = true, .MaxKeys = 2}, {"a/1", "a/2", "a/3", "a/b/4"}},
      {{.Prefix = "a/", .MaxKeys = 2}, {"a/1", "a/2", "a/3", "a/b/"}},
      {{.Prefix = "a/", .UseV1 = true}, {"a/1", "a/2", "a/3", "a/b/"}},
      {{.MaxKeys = 100}, {"c", "d e+f", "a/", "b/"}},
  };
  for (const auto& k : cases) {
    std::vector<std::string> got;
    for (const auto& item : drain(c.ListObjects(Context::Background(), "listings", k.opts))) {
      ASSERT_FALSE(item.Err) << item.Err.Message();
      got.push_back(item.Key);
    }
    EXPECT_EQ(got, k.want) << "prefix " << k.opts.Prefix << " v1 " << k.opts.UseV1 << " recursive " << k.opts.Recursive;
  }

  auto v2 = c.ListPaginatedObjectsV2(Context::Background(), "listings", "", "", false, false, "", 2, "a/3");
  ASSERT_TRUE(v2) << v2.error().Message();
  ASSERT_EQ(v2->Contents.size(), 2u);
  // Starting after "a/3", a limit of 2 gives "a/b/4" and "b/5"; the continuation token then
  // carries the position, so the next page begins at "c".
  EXPECT_EQ(v2->Contents[0].Key, "a/b/4");
  EXPECT_TRUE(v2->IsTruncated);
  auto next = c.ListPaginatedObjectsV2(Context::Background(), "listings", "", v2->NextContinuationToken, false, false,
                                       "", 0, "");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Contents.front().Key, "c");
  auto v1 = c.ListPaginatedObjectsV1(Context::Background(), "listings", "", "b/5", "/", 0);
  ASSERT_TRUE(v1) << v1.error().Message();
  ASSERT_EQ(v1->Contents.size(), 2u);
  EXPECT_EQ(v1->Contents[1].Key, "d e+f");
  // Each object was stored with its own key as content, so "c" has size 1.
  EXPECT_EQ(v1->Contents[0].Size, 1);
}

TEST_F(OperationsMotoTest, VersionListingAcrossPages) {
  Client c = client();
  makeBucket(c, "versions");
  // Versioning on, through a raw request (the client has no operation for it).
  const std::string body =
      "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>Enabled</Status>"
      "</VersioningConfiguration>";
  io::StringReader reader(body);
  auto req = c.NewRequest(Context::Background(), "PUT",
                          RequestMetadata{.BucketName = "versions",
                                          .QueryValues = {{"versioning", {""}}},
                                          .ContentBody = &reader,
                                          .ContentLength = static_cast<int64_t>(body.size()),
                                          .ContentMD5Base64 = sumMD5Base64(body),
                                          .ContentSHA256Hex = sum256Hex(body)});
  ASSERT_TRUE(req);
  auto resp = c.Do(*req, "versions", "");
  ASSERT_TRUE(resp) << resp.error().Message();

  // Makes three versions of one key. The sizes tell them apart later: the newest, "three", has 5
  // bytes and the oldest, "one", has 3.
  for (const char* data : {"one", "two", "three"}) put(c, "versions", "x/k", data);
  put(c, "versions", "x/other", "o");
  put(c, "versions", "y", "y");
  // With versioning on, a removal without a version id adds a delete marker and keeps the earlier
  // version.
  ASSERT_FALSE(c.RemoveObject(Context::Background(), "versions", "x/other", {}));

  // One entry per page, so moving on within "x/k" needs the version marker as well as the key
  // marker.
  auto items = drain(c.ListObjects(Context::Background(), "versions",
                                   {.WithVersions = true, .Prefix = "x/", .Recursive = true, .MaxKeys = 1}));
  // Three versions of "x/k", then the marker and the one version of "x/other"; "y" lies outside
  // the prefix.
  ASSERT_EQ(items.size(), 5u);
  for (const auto& i : items) ASSERT_FALSE(i.Err) << i.Err.Message();
  EXPECT_EQ(items[0].Key, "x/k");
  EXPECT_TRUE(items[0].IsLatest);
  EXPECT_EQ(items[0].Size, 5);
  EXPECT_EQ(items[2].Size, 3);
  EXPECT_FALSE(items[2].IsLatest);
  EXPECT_EQ(items[3].Key, "x/other");
  EXPECT_TRUE(items[3].IsDeleteMarker);
  std::set<std::string> ids;
  for (const auto& i : items) ids.insert(i.VersionID);
  // Five different ids show that no page repeated an entry.
  EXPECT_EQ(ids.size(), 5u);

  // The oldest version is still readable by its id.
  GetObjectOptions o;
  o.VersionID = items[2].VersionID;
  EXPECT_EQ(get(c, "versions", "x/k", o), "one");
  auto st = c.StatObject(Context::Background(), "versions", "x/other", {});
  ASSERT_FALSE(st);
  ASSERT_NE(FailedHeadInfo(st.error()), nullptr);
  EXPECT_TRUE(FailedHeadInfo(st.error())->IsDeleteMarker);
}

TEST_F(OperationsMotoTest, RemovesThousandsInBatches) {
  Client c = client();
  makeBucket(c, "removals");
  // More than the 1000 keys that S3 takes in one delete request, so the removal needs three.
  constexpr int kKeys = 2500;
  {
    // Client copies with raw header records of their own may run at once.
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
      writers.emplace_back([&, w] {
        Client mine = c;
        mine.ResetRawHeaders();
        // Writer w takes keys w, w + 8, w + 16 and so on, so the eight threads share the keys
        // without overlap.
        for (int i = w; i < kKeys; i += 8) put(mine, "removals", fmt::format("k{:04}", i), "x");
      });
    }
    for (auto& t : writers) t.join();
  }
  auto objects = std::make_shared<vorerero::Chan<ObjectInfo>>(16);
  // The channel holds 16 items, so filling it on this thread before the removal starts would
  // block; the feeder runs beside it.
  std::thread feeder([&] {
    for (int i = 0; i < kKeys; ++i) {
      ObjectInfo o;
      o.Key = fmt::format("k{:04}", i);
      (void)objects->Send(std::move(o));
    }
    objects->Close();
  });
  std::vector<RemoveObjectError> reports;
  auto results = c.RemoveObjects(Context::Background(), "removals", objects, {});
  while (auto r = results->Recv()) reports.push_back(std::move(*r));
  // Joined after the results have been drained, because the feeder can finish only while its items
  // are being taken.
  feeder.join();
  for (const auto& r : reports) ADD_FAILURE() << r.ObjectName << ": " << r.Err.Message();
  EXPECT_TRUE(drain(c.ListObjects(Context::Background(), "removals", {.Recursive = true})).empty());
}

TEST_F(OperationsMotoTest, MultipartListings) {
  Client c = client();
  makeBucket(c, "uploads");
  std::vector<std::string> ids;
  // Two uploads of the same key, and two of keys that merely begin with it, which the lookup by
  // key below must leave out.
  for (const char* key : {"a/b", "a/b", "a/bc", "a/b/c"}) {
    auto started = c.InitiateMultipartUpload("uploads", key, {});
    ASSERT_TRUE(started) << started.error().Message();
    ids.push_back(started->UploadID);
  }
  for (int part = 1; part <= 3; ++part) {
    io::StringReader body(std::string(10, 'p'));
    ASSERT_TRUE(c.PutObjectPart("uploads", "a/b", ids[0], body, part, "", "", 10, {}));
  }

  auto page = c.ListPaginatedMultipartUploads(Context::Background(), "uploads", "a/", "", "", "", 0);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->Uploads.size(), 4u);
  EXPECT_EQ(page->Uploads[0].Key, "a/b");

  auto parts = c.ListObjectParts(Context::Background(), "uploads", "a/b", ids[0], 0, 2);
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->ObjectParts.size(), 2u);
  EXPECT_TRUE(parts->IsTruncated);
  EXPECT_EQ(parts->ObjectParts[1].PartNumber, 2);
  EXPECT_EQ(parts->ObjectParts[1].Size, 10);
  // Continues behind part 2, which leaves part 3 alone.
  auto rest = c.ListObjectParts(Context::Background(), "uploads", "a/b", ids[0], parts->NextPartNumberMarker, 0);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->ObjectParts.size(), 1u);
  EXPECT_EQ(rest->ObjectParts[0].PartNumber, 3);

  auto found = c.findUploadIDs(Context::Background(), "uploads", "a/b");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<std::string>{ids[0], ids[1]}));
  // Ends both uploads of "a/b", so two of the four remain and aborting the first again finds
  // nothing.
  ASSERT_FALSE(c.RemoveIncompleteUpload(Context::Background(), "uploads", "a/b"));
  auto left = c.ListPaginatedMultipartUploads(Context::Background(), "uploads", "", "", "", "", 0);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->Uploads.size(), 2u);
  EXPECT_EQ(ToErrorResponse(c.AbortMultipartUpload("uploads", "a/b", ids[0])).Code, "NoSuchUpload");
}

}  // namespace
}  // namespace s3client
