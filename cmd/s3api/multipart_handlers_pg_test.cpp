// Multipart uploads through the handlers and the real chains: parts
// uploaded signed, streamed and copied (whole, by version, by range), the
// completion, the abort, and the malformed requests that store nothing.
#include <gtest/gtest.h>

#include <set>

#include "cmd/response/xml_writer.h"
#include "cmd/s3api/handler_test_fixture.h"
#include "cmd/xml_decoder.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/wbc/adapter.h"

namespace vorerero::cmd {
namespace {

using testing::isErrorReply;
using testing::replyXML;

// Drives the multipart handlers with signed requests against real chains, then reads the stored
// state back through the read chain and the database tables. The fixture opens uploads, builds
// part targets and sends copies and completions; the upload ID from initiate is passed through the
// calls that follow. The tests cover a full upload with listing and abort, a full task backlog,
// streamed bodies and malformed requests. Those that expect a refusal also check that nothing was
// stored, since an error reply alone would not show that.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The values stay within 0 to 250 and repeat after 251 bytes, and another seed shifts each of
  // them, so swapped or misplaced parts show up as different content. With seed 1 the bytes begin
  // 7, 138, 18, the last from (2 * 131 + 7) % 251.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + size_t{seed} * 7) % 251);
  return s;
}

// The form in which a part's ETag is stored; the ETag header carries the same digits inside
// quotes.
std::string md5Hex(std::string_view s) { return encoding::HexEncode(digest::MD5(s)); }

// Adds two versioned buckets and short forms of the multipart calls to the handler fixture.
class MultipartHandlersTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before the buckets are created.
    if (IsSkipped() || HasFatalFailure()) return;
    media_ = bucket("media", "Enabled");
    src_ = bucket("src", "Enabled");
  }

  // Opens an upload in media and returns its ID. The checks are EXPECTs, which do not stop the
  // test, so after a failed initiation the caller still gets a value and has to notice that it is
  // useless.
  std::string initiate(const std::string& key) {
    auto w = call(&vorereroHandlers::NewMultipartUploadHandler, signedRequest("POST", "/media/" + key + "?uploads"));
    EXPECT_EQ(w.Code, 200) << w.Body;
    auto doc = replyXML(w);
    auto root = doc.child("InitiateMultipartUploadResult");
    EXPECT_EQ(std::string(root.child("Key").text().as_string()), key);
    return root.child("UploadId").text().as_string();
  }
  // The key and the upload ID are pasted in unescaped, so callers must pass values that can stand
  // in a URL as they are.
  std::string partTarget(const std::string& key, const std::string& upload, int n) {
    return "/media/" + key + "?partNumber=" + std::to_string(n) + "&uploadId=" + upload;
  }
  // Sends the source just as given, which lets a test choose its escaping and leading slash. The
  // range header is left out when range is empty, because an absent header asks for the whole
  // source.
  http::testing::ResponseRecorder copyPart(const std::string& key, const std::string& upload, int n,
                                           const std::string& source, const std::string& range = "") {
    http::Header h{{"X-Amz-Copy-Source", {source}}};
    if (!range.empty()) h["X-Amz-Copy-Source-Range"] = {range};
    return call(&vorereroHandlers::CopyObjectPartHandler, signedRequest("PUT", partTarget(key, upload, n), "", h));
  }
  http::testing::ResponseRecorder complete(const std::string& key, const std::string& upload, const std::string& body) {
    return call(&vorereroHandlers::CompleteMultipartUploadHandler,
                signedRequest("POST", "/media/" + key + "?uploadId=" + upload, body));
  }
  // Asks the read chain, not a handler, which parts are stored, from the start and up to 1000 of
  // them. A failed listing also returns an empty vector, but it records a failure first, so a
  // check that nothing was stored cannot pass on it unnoticed.
  std::vector<PartInfo> partsOf(const std::string& key, const std::string& upload) {
    auto got = reads()->ListObjectParts(ctx_, media_, key, upload, 0, 1000, {});
    EXPECT_TRUE(got) << got.error().Message();
    return got ? got->Parts : std::vector<PartInfo>{};
  }

  // Filled in by SetUp: media_ receives the uploads, src_ holds the sources of copies.
  conf::VirtualBucket media_, src_;
};

TEST_F(MultipartHandlersTest, PartsUploadedAndCopiedJoinIntoOneObject) {
  // Parts 1 and 2 are exactly as long as the minimum and part 3 has just 10 bytes, which S3
  // accepts because it is the last part.
  const std::string uploaded = pattern(wbc::kMinPartSize, 1);
  const std::string source = pattern(wbc::kMinPartSize, 2);
  const ObjectInfo first = put(src_, "source.bin", source);
  // Makes the first version a past one, so a copy that ignored the versionId would bring over the
  // wrong bytes.
  put(src_, "source.bin", "a later version");

  const std::string upload = initiate("joined.bin");
  ASSERT_FALSE(upload.empty());

  auto p1 = call(&vorereroHandlers::PutObjectPartHandler,
                 signedRequest("PUT", partTarget("joined.bin", upload, 1), uploaded));
  ASSERT_EQ(p1.Code, 200) << p1.Body;
  EXPECT_EQ(http::HeaderGet(p1.SentHeaders, "ETag"), "\"" + md5Hex(uploaded) + "\"");
  EXPECT_TRUE(p1.Body.empty());

  // A named version is read with the right to read versions.
  auto p2 = copyPart("joined.bin", upload, 2, "/src/source.bin?versionId=" + first.VersionID);
  ASSERT_EQ(p2.Code, 200) << p2.Body;
  // lastIAM holds the latest question put to the policy. The assertions therefore need the check
  // on the source to come after the one on the upload's own bucket.
  ASSERT_TRUE(iam_.lastIAM);
  EXPECT_EQ(iam_.lastIAM->Action, "s3:GetObjectVersion");
  EXPECT_EQ(iam_.lastIAM->BucketName, "src");
  EXPECT_EQ(http::HeaderGet(p2.SentHeaders, "X-Amz-Copy-Source-Version-Id"), first.VersionID);
  auto copied = replyXML(p2);
  EXPECT_EQ(std::string(copied.child("CopyPartResult").child("ETag").text().as_string()), "\"" + md5Hex(source) + "\"");

  // A range copies, and counts, just its bytes; an escaped source is read unescaped.
  auto p3 = copyPart("joined.bin", upload, 3, "src%2Fsource.bin%3FversionId%3D" + first.VersionID, "bytes=0-9");
  ASSERT_EQ(p3.Code, 200) << p3.Body;
  const std::vector<PartInfo> parts = partsOf("joined.bin", upload);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].Size, static_cast<int64_t>(uploaded.size()));
  EXPECT_EQ(parts[1].Size, static_cast<int64_t>(source.size()));
  // Both ends of a byte range count: bytes=0-9 is 9 - 0 + 1 = 10 bytes.
  EXPECT_EQ(parts[2].Size, 10);
  EXPECT_EQ(parts[2].ETag, md5Hex(source.substr(0, 10)));

  // Two of the three parts fit the page, so the listing is truncated and its marker is the last
  // number listed, 2.
  auto listed = call(&vorereroHandlers::ListObjectPartsHandler,
                     signedRequest("GET", "/media/joined.bin?uploadId=" + upload + "&max-parts=2"));
  ASSERT_EQ(listed.Code, 200) << listed.Body;
  auto listedDoc = replyXML(listed);
  EXPECT_TRUE(listedDoc.child("ListPartsResult").child("IsTruncated").text().as_bool());
  EXPECT_EQ(listedDoc.child("ListPartsResult").child("NextPartNumberMarker").text().as_int(), 2);
  auto uploads = call(&vorereroHandlers::ListMultipartUploads, signedRequest("GET", "/media?uploads"));
  EXPECT_EQ(
      std::string(
          replyXML(uploads).child("ListMultipartUploadsResult").child("Upload").child("UploadId").text().as_string()),
      upload);

  // Quoted and bare ETags complete alike.
  const std::string body =
      "<CompleteMultipartUpload>"
      "<Part><PartNumber>1</PartNumber><ETag>\"" +
      parts[0].ETag +
      "\"</ETag></Part>"
      "<Part><PartNumber>2</PartNumber><ETag>" +
      parts[1].ETag +
      "</ETag></Part>"
      "<Part><PartNumber>3</PartNumber><ETag>&quot;" +
      parts[2].ETag +
      "&quot;</ETag></Part>"
      "</CompleteMultipartUpload>";
  auto done = complete("joined.bin", upload, body);
  ASSERT_EQ(done.Code, 200) << done.Body;
  EXPECT_TRUE(done.Body.starts_with(xmlHeader));
  auto doc = replyXML(done);
  auto result = doc.child("CompleteMultipartUploadResult");
  EXPECT_EQ(std::string(result.child("Location").text().as_string()), "/media/joined.bin");
  EXPECT_EQ(std::string(result.child("Key").text().as_string()), "joined.bin");
  // The ETag of a joined object ends in its number of parts, here -3. The quotes belong to the
  // value in the XML too, hence the closing quote in the suffix and the direct comparison with the
  // header.
  const std::string etag = result.child("ETag").text().as_string();
  EXPECT_TRUE(etag.ends_with("-3\"")) << etag;
  EXPECT_EQ(http::HeaderGet(done.SentHeaders, "ETag"), etag);
  EXPECT_FALSE(http::HeaderGet(done.SentHeaders, "X-Amz-Version-Id").empty()) << "a versioned bucket";
  // The parts must be joined in number order. When the read fails, value_or puts in a marker, so
  // the comparison fails with a readable message instead of touching a missing value.
  EXPECT_EQ(get(media_, "joined.bin").value_or("<error>"), uploaded + source + source.substr(0, 10));
  // Completion removes the upload's own row. This has to be checked before the next initiate adds
  // another.
  EXPECT_EQ(Rows("multipart_uploads"), 0);

  // An abort answers 204 once; the upload is then unknown.
  const std::string dropped = initiate("dropped.bin");
  // Gives the abort a stored part to drop, not just an empty upload.
  ASSERT_EQ(
      call(&vorereroHandlers::PutObjectPartHandler, signedRequest("PUT", partTarget("dropped.bin", dropped, 1), "lost"))
          .Code,
      200);
  auto aborted = call(&vorereroHandlers::AbortMultipartUploadHandler,
                      signedRequest("DELETE", "/media/dropped.bin?uploadId=" + dropped));
  EXPECT_EQ(aborted.Code, 204);
  EXPECT_TRUE(aborted.Body.empty());
  EXPECT_TRUE(isErrorReply(call(&vorereroHandlers::AbortMultipartUploadHandler,
                                signedRequest("DELETE", "/media/dropped.bin?uploadId=" + dropped)),
                           ErrNoSuchUpload));
}

// Past the background work's bound a PUT and a completion are both answered
// 503 SlowDown with Retry-After before they store anything: the completion
// assembles no object and leaves the upload to be completed once there is
// room.
TEST_F(MultipartHandlersTest, WritesPastTheBacklogBoundAreSlowDownAndStoreNothing) {
  // At 100 bytes the part can still complete later, because it is the sole part and so the last
  // one.
  const std::string part = pattern(100, 3);
  const std::string upload = initiate("later.bin");
  ASSERT_EQ(
      call(&vorereroHandlers::PutObjectPartHandler, signedRequest("PUT", partTarget("later.bin", upload, 1), part))
          .Code,
      200);
  put(src_, "waiting", "its copy is a due task");  // the runner never starts: one task waits
  // Both snapshots are taken after the setup writes, so any difference at the end comes from the
  // refused requests.
  const std::set<std::string> before = cachedKeys();
  const int64_t tasks = Rows("tasks");

  // With a limit of 0 the one waiting task is already past the bound, and a wait of zero lets the
  // refusal come at once instead of after a pause.
  auto bounded = task::NewPostgresRunner(
      ctx_, types_, db_, "bounded", [l = logger_] { return std::static_pointer_cast<Logger>(l); }, task::SystemClock(),
      task::RunnerTimes{.BacklogLimit = 0, .BacklogWait = std::chrono::seconds(0)});
  ASSERT_TRUE(bounded) << bounded.error().Message();
  // A copy of the registry to put back later. The swap assigns through the pointer, because the
  // handlers share the object behind reg_ and would not notice a new pointer in the fixture.
  const objectregistry::PgRegistry admitting = *reg_;
  *reg_ = objectregistry::PgRegistry(db_, bounded->Runner);  // the handlers' registry
  const std::string body = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + md5Hex(part) +
                           "</ETag></Part></CompleteMultipartUpload>";
  // Both requests run while this list is being built, so each meets the bounded registry. The loop
  // uses EXPECT, since a failed ASSERT would leave the test before the registry is put back.
  for (auto& [name, reply] : std::vector<std::pair<std::string, http::testing::ResponseRecorder>>{
           {"put", call(&vorereroHandlers::PutObjectHandler, signedRequest("PUT", "/media/refused.bin", "bytes"))},
           {"complete", complete("later.bin", upload, body)},
       }) {
    EXPECT_TRUE(isErrorReply(reply, ErrSlowDown)) << name;
    EXPECT_EQ(http::HeaderGet(reply.SentHeaders, "Retry-After"), "120") << name;
  }
  *reg_ = admitting;
  // Neither refused write may leave a cache key or a task behind, and the part uploaded earlier
  // must still be there for the retry.
  EXPECT_EQ(cachedKeys(), before);
  EXPECT_EQ(Rows("tasks"), tasks);
  EXPECT_FALSE(get(media_, "refused.bin"));
  EXPECT_FALSE(get(media_, "later.bin"));
  ASSERT_EQ(partsOf("later.bin", upload).size(), 1u);

  // The same body now succeeds, which shows that the refusal left the upload intact.
  auto done = complete("later.bin", upload, body);
  ASSERT_EQ(done.Code, 200) << done.Body;
  EXPECT_EQ(get(media_, "later.bin").value_or("<error>"), part);
}

// Sends the same data twice as part 1, first with one damaged bit and then intact.
TEST_F(MultipartHandlersTest, StreamedPartsAreVerifiedChunkByChunk) {
  const std::string upload = initiate("streamed.bin");
  const std::string data = pattern(200000, 4);
  // Signs a client request, reads its framed body out in full, and hands those bytes to the
  // handler as if they had come over the wire. Holding the finished frames is what allows a bit to
  // be changed after signing.
  auto streamed = [&](int n, bool corrupt) {
    auto c = testing::clientRequest("PUT", "http://127.0.0.1:9000" + partTarget("streamed.bin", upload, n));
    c.Body = std::make_shared<io::StringReader>(data);
    s3client::signer::StreamingSignV4(c, testing::kHandlerKey, testing::kHandlerSecret, "", "us-east-1",
                                      static_cast<int64_t>(data.size()), std::chrono::system_clock::now());
    http::Request r = routed(testing::fromClient(c));
    auto framed = io::ReadAll(*r.Body);
    EXPECT_TRUE(framed);
    std::string wire = framed.value_or("");
    // Flips one bit and keeps the length, so the framing still parses and the chunk signature is
    // what fails. In the AWS chunk format the closing empty chunk takes 86 bytes and the line
    // break before it 2, so the 100th byte from the end is still data of the last full frame.
    if (corrupt) wire[wire.size() - 100] ^= 1;
    // The length on the wire includes the chunk frames and is larger than the 200000 bytes of
    // data; the size of the data travels separately, in the signed decoded length header.
    r.ContentLength = static_cast<int64_t>(wire.size());
    r.Body = std::make_shared<io::StringReader>(wire);
    testing::storeCredential(r, testing::kHandlerKey, testing::kHandlerSecret);
    return call(&vorereroHandlers::PutObjectPartHandler, std::move(r));
  };
  // The damage sits near the end of the body, so the data ahead of it has valid signatures and
  // still must not be kept.
  EXPECT_TRUE(isErrorReply(streamed(1, true), ErrSignatureDoesNotMatch));
  EXPECT_TRUE(partsOf("streamed.bin", upload).empty()) << "a corrupted chunk stores nothing";
  // The number that was refused before can be used again, and the ETag covers the data without its
  // frames.
  auto good = streamed(1, false);
  ASSERT_EQ(good.Code, 200) << good.Body;
  EXPECT_EQ(http::HeaderGet(good.SentHeaders, "ETag"), "\"" + md5Hex(data) + "\"");
  ASSERT_EQ(partsOf("streamed.bin", upload).size(), 1u);
  EXPECT_EQ(partsOf("streamed.bin", upload)[0].Size, static_cast<int64_t>(data.size()));
}

// A streamed upload whose signed decoded length is negative names no size:
// it is refused before its body is read, and nothing is stored.
TEST_F(MultipartHandlersTest, NegativeDecodedLengthIsRefused) {
  const std::string upload = initiate("negative.bin");
  // One row for each handler that accepts a streamed body here, so that both are held to the same
  // error.
  struct row {
    const char* name;
    void (vorereroHandlers::*handler)(http::ResponseWriter&, http::Request&) const;
    std::string target;
    APIErrorCode code;
  };
  for (const row& c : std::vector<row>{
           {"object", &vorereroHandlers::PutObjectHandler, "/media/negative.bin", ErrInvalidDecodedContentLength},
           {"part", &vorereroHandlers::PutObjectPartHandler, partTarget("negative.bin", upload, 1),
            ErrInvalidDecodedContentLength},
       }) {
    SCOPED_TRACE(c.name);
    auto client = testing::clientRequest("PUT", "http://127.0.0.1:9000" + c.target);
    client.Body = std::make_shared<io::StringReader>("0123456789");
    // The length is -2 because -1 would mean a missing length to the part handler and lead to a
    // different error.
    s3client::signer::StreamingSignV4(client, testing::kHandlerKey, testing::kHandlerSecret, "", "us-east-1", -2,
                                      std::chrono::system_clock::now());
    http::Request r = routed(testing::fromClient(client));
    // Confirms that the signer really passed the negative value on; otherwise the refusal below
    // could have another cause.
    ASSERT_EQ(http::HeaderGet(r.Header, "X-Amz-Decoded-Content-Length"), "-2");
    // The wire length is an ordinary one, which leaves the decoded length as the fault. The body
    // is no valid chunk framing, so a handler that read it first would fail in another way.
    r.ContentLength = 100;
    r.Body = std::make_shared<io::StringReader>(std::string(100, 'x'));
    testing::storeCredential(r, testing::kHandlerKey, testing::kHandlerSecret);
    EXPECT_TRUE(isErrorReply(call(c.handler, std::move(r)), c.code));
  }
  // Checks both targets: no object from the plain PUT, and no part in the upload.
  EXPECT_FALSE(get(media_, "negative.bin"));
  EXPECT_TRUE(partsOf("negative.bin", upload).empty());
}

// Runs the refused requests as one table against a single open upload, and checks the stored state
// once, after all of them.
TEST_F(MultipartHandlersTest, MalformedRequestsAreRefusedAndStoreNothing) {
  // Ten bytes, with offsets 0 to 9, so the range 10-20 in the table starts just past the end.
  put(src_, "small", "0123456789");
  ASSERT_TRUE(writes()->DeleteObject(ctx_, src_, "gone", {}));  // only a delete marker
  const std::string upload = initiate("target");
  // Numbers 2 then 1: well-formed XML that fails on the order alone.
  const std::string partsBody =
      "<CompleteMultipartUpload><Part><PartNumber>2</PartNumber><ETag>x</ETag></Part>"
      "<Part><PartNumber>1</PartNumber><ETag>y</ETag></Part></CompleteMultipartUpload>";
  const std::string repeated =
      "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>x</ETag></Part>"
      "<Part><PartNumber>1</PartNumber><ETag>x</ETag></Part>"
      "<Part><PartNumber>2</PartNumber><ETag>y</ETag></Part></CompleteMultipartUpload>";
  // Numbers in proper order with ETags that match nothing, so the request passes the order check
  // and fails when the parts are looked up.
  const std::string unknownParts =
      "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>x</ETag></Part>"
      "<Part><PartNumber>2</PartNumber><ETag>y</ETag></Part></CompleteMultipartUpload>";
  const std::string part1 = partTarget("target", upload, 1);
  // Proper base64 of a digest of other content: it passes the decoding that "not base64!" fails,
  // and is refused when the bytes have been read and compared.
  const std::string otherMD5 = encoding::Base64Encode(digest::MD5("other"));
  // Declares a payload hash for the request. With the hash of other bytes the expected error is
  // the content mismatch, not a bad signature.
  auto withSHA = [](const std::string& sha) { return http::Header{{"X-Amz-Content-Sha256", {sha}}}; };

  // A handler, a request signed while the table is built, and the error expected. Headers with an
  // empty value are listed on purpose: the handlers test for presence, so an empty copy source or
  // storage class is refused and not taken as absent.
  struct Case {
    const char* name;
    method m;
    http::Request r;
    APIErrorCode code;
  } cases[] = {
      {"part number not a number", &vorereroHandlers::PutObjectPartHandler,
       signedRequest("PUT", "/media/target?partNumber=99999999999999999999&uploadId=" + upload, "x"), ErrInvalidPart},
      {"part number above 10000", &vorereroHandlers::PutObjectPartHandler,
       signedRequest("PUT", partTarget("target", upload, 10001), "x"), ErrInvalidMaxParts},
      {"unknown upload id", &vorereroHandlers::PutObjectPartHandler,
       signedRequest("PUT", partTarget("target", "no-such-upload", 1), "x"), ErrNoSuchUpload},
      {"copy source on a part upload", &vorereroHandlers::PutObjectPartHandler,
       signedRequest("PUT", part1, "x", {{"X-Amz-Copy-Source", {""}}}), ErrInvalidCopySource},
      {"Content-MD5 not base64", &vorereroHandlers::PutObjectPartHandler,
       signedRequest("PUT", part1, "x", {{"Content-Md5", {"not base64!"}}}), ErrInvalidDigest},
      {"Content-MD5 of other bytes", &vorereroHandlers::PutObjectPartHandler,
       signedRequest("PUT", part1, "x", {{"Content-Md5", {otherMD5}}}), ErrBadDigest},
      {"payload hash of other bytes", &vorereroHandlers::PutObjectPartHandler,
       signedRequest("PUT", part1, "x", withSHA(encoding::HexEncode(digest::SHA256("other")))),
       ErrContentSHA256Mismatch},
      {"copy source without object", &vorereroHandlers::CopyObjectPartHandler,
       signedRequest("PUT", part1, "", {{"X-Amz-Copy-Source", {"/src"}}}), ErrInvalidCopySource},
      {"copy range with an open end", &vorereroHandlers::CopyObjectPartHandler,
       signedRequest("PUT", part1, "",
                     {{"X-Amz-Copy-Source", {"/src/small"}}, {"X-Amz-Copy-Source-Range", {"bytes=0-"}}}),
       ErrInvalidCopyPartRange},
      {"copy range of a suffix", &vorereroHandlers::CopyObjectPartHandler,
       signedRequest("PUT", part1, "",
                     {{"X-Amz-Copy-Source", {"/src/small"}}, {"X-Amz-Copy-Source-Range", {"bytes=-5"}}}),
       ErrInvalidCopyPartRange},
      {"copy range past the source", &vorereroHandlers::CopyObjectPartHandler,
       signedRequest("PUT", part1, "",
                     {{"X-Amz-Copy-Source", {"/src/small"}}, {"X-Amz-Copy-Source-Range", {"bytes=10-20"}}}),
       ErrInvalidCopyPartRangeSource},
      {"copy of a missing key", &vorereroHandlers::CopyObjectPartHandler,
       signedRequest("PUT", part1, "", {{"X-Amz-Copy-Source", {"/src/never"}}}), ErrNoSuchKey},
      {"copy of a delete marker", &vorereroHandlers::CopyObjectPartHandler,
       signedRequest("PUT", part1, "", {{"X-Amz-Copy-Source", {"/src/gone"}}}), ErrNoSuchKey},
      {"copy from a missing bucket", &vorereroHandlers::CopyObjectPartHandler,
       signedRequest("PUT", part1, "", {{"X-Amz-Copy-Source", {"/nowhere/small"}}}), ErrNoSuchBucket},
      {"copy with a failed precondition", &vorereroHandlers::CopyObjectPartHandler,
       signedRequest("PUT", part1, "",
                     {{"X-Amz-Copy-Source", {"/src/small"}}, {"X-Amz-Copy-Source-If-Match", {"\"not-the-etag\""}}}),
       ErrPreconditionFailed},
      {"storage class of another tier", &vorereroHandlers::NewMultipartUploadHandler,
       signedRequest("POST", "/media/other?uploads", "", {{"X-Amz-Storage-Class", {"GLACIER"}}}),
       ErrInvalidStorageClass},
      {"empty storage class", &vorereroHandlers::NewMultipartUploadHandler,
       signedRequest("POST", "/media/other?uploads", "", {{"X-Amz-Storage-Class", {""}}}), ErrInvalidStorageClass},
      {"completion not XML", &vorereroHandlers::CompleteMultipartUploadHandler,
       signedRequest("POST", "/media/target?uploadId=" + upload, "not xml"), ErrMalformedXML},
      {"completion empty", &vorereroHandlers::CompleteMultipartUploadHandler,
       signedRequest("POST", "/media/target?uploadId=" + upload, ""), ErrMalformedXML},
      {"completion without parts", &vorereroHandlers::CompleteMultipartUploadHandler,
       signedRequest("POST", "/media/target?uploadId=" + upload, "<CompleteMultipartUpload/>"), ErrMalformedXML},
      {"completion beyond the bound", &vorereroHandlers::CompleteMultipartUploadHandler,
       signedRequest("POST", "/media/target?uploadId=" + upload,
                     "<CompleteMultipartUpload>" + std::string(maxXMLRequestBody, ' ') + "</CompleteMultipartUpload>"),
       ErrMalformedXML},
      {"completion out of order", &vorereroHandlers::CompleteMultipartUploadHandler,
       signedRequest("POST", "/media/target?uploadId=" + upload, partsBody), ErrInvalidPartOrder},
      // A number named twice is out of order (strictly ascending, as S3).
      {"completion naming a number twice", &vorereroHandlers::CompleteMultipartUploadHandler,
       signedRequest("POST", "/media/target?uploadId=" + upload, repeated), ErrInvalidPartOrder},
      {"completion of unknown parts", &vorereroHandlers::CompleteMultipartUploadHandler,
       signedRequest("POST", "/media/target?uploadId=" + upload, unknownParts), ErrInvalidPart},
      {"completion of an unknown upload", &vorereroHandlers::CompleteMultipartUploadHandler,
       signedRequest("POST", "/media/target?uploadId=no-such-upload", unknownParts), ErrNoSuchUpload},
      {"abort of an unknown upload", &vorereroHandlers::AbortMultipartUploadHandler,
       signedRequest("DELETE", "/media/target?uploadId=no-such-upload"), ErrNoSuchUpload},
  };
  // The reference is not const because the request is moved out, so each case can be sent just
  // once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(isErrorReply(call(c.m, std::move(c.r)), c.code));
  }
  // No case may have left a part in the shared upload, however far it got before being refused.
  EXPECT_TRUE(partsOf("target", upload).empty());
  // The two storage class cases tried to open uploads for the key other; a count of 1 shows that
  // neither left a row.
  EXPECT_EQ(Rows("multipart_uploads"), 1) << "only the upload made above";
  EXPECT_FALSE(reads()->GetObjectInfo(ctx_, media_, "target", {}));
  EXPECT_FALSE(reads()->GetObjectInfo(ctx_, media_, "other", {}));
}

}  // namespace
}  // namespace vorerero::cmd
