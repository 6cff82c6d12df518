/*
 * Checks the reply bodies byte for byte, since clients depend on element order and on which empty
 * elements are present. Most cases build object-layer records, pass them through a generator and
 * compare the output of encodeResponse, either whole or by a telling fragment. The remaining ones
 * call the name encoder, the owner ID setter or the functions that send a reply, the last against
 * a recorder that keeps what was sent. The expected owner relies on the process-wide ID still
 * having its default, so no test may leave another one set.
 */
#include "cmd/response/api_response.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/http/testing/response_recorder.h"

namespace vorerero::cmd {
namespace {

using namespace std::chrono;

// The newline after the declaration is part of the expected body.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Starts with a space because it is appended directly to the root element's name.
const std::string kNS = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
// The owner under the default ID. It must match exactly, including the empty DisplayName element.
const std::string kOwner =
    "<Owner><ID>0000000000000000000000000000000000000000000000000000000000000000</ID><DisplayName></DisplayName>"
    "</Owner>";
// What a listing shows when no owner was asked for: the elements stay and only their text is
// missing.
const std::string kNoOwner = "<Owner><ID></ID><DisplayName></DisplayName></Owner>";

// 2021-03-04T05:06:07.089Z plus some extra nanoseconds that must be cut.
const Time kT =
    sys_days{year{2021} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{89} + microseconds{999};

// A named object with a fixed time and storage class. Version ID and the version flags keep their
// defaults, so tests about versions set these themselves.
ObjectInfo obj(std::string name, std::string etag = "abc", int64_t size = 3) {
  ObjectInfo o;
  o.Name = std::move(name);
  o.ModTime = kT;
  o.ETag = std::move(etag);
  o.Size = size;
  o.StorageClass = "STANDARD";
  return o;
}

TEST(EncodeResponse, ListBuckets) {
  // The second bucket covers two edges at once: "&" must come out escaped, and a zero Time must
  // print as the epoch with its three zero digits. The region given for the first bucket must not
  // show up.
  auto r = generateListBucketsResponse({{"a", "us-east-1", kT}, {"b&c", "", Time{}}});
  EXPECT_EQ(encodeResponse(r), kHead + "<ListAllMyBucketsResult" + kNS + ">" + kOwner +
                                   "<Buckets><Bucket><Name>a</Name><CreationDate>2021-03-04T05:06:07.089Z"
                                   "</CreationDate></Bucket><Bucket><Name>b&amp;c</Name><CreationDate>"
                                   "1970-01-01T00:00:00.000Z</CreationDate></Bucket></Buckets>"
                                   "</ListAllMyBucketsResult>");
  // With no buckets the Buckets element is still written, as an empty pair of tags.
  EXPECT_EQ(encodeResponse(generateListBucketsResponse({})),
            kHead + "<ListAllMyBucketsResult" + kNS + ">" + kOwner + "<Buckets></Buckets></ListAllMyBucketsResult>");
}

TEST(EncodeResponse, ListObjectsV1) {
  ListObjectsInfo page;
  // The nameless object in the middle must vanish without a trace, and "e" has no ETag, so its
  // element is empty instead of holding two quotes.
  page.Objects = {obj("a/b"), obj(""), obj("e", "")};
  page.Prefixes = {"p/"};
  // NextMarker and EncodingType are empty here and so must be absent, while the equally empty
  // Prefix and Marker must still appear.
  auto r = generateListObjectsV1Response("bkt", "", "", "/", "", 1000, page);
  EXPECT_EQ(encodeResponse(r),
            kHead + "<ListBucketResult" + kNS +
                "><Name>bkt</Name><Prefix></Prefix><Marker></Marker><MaxKeys>1000</MaxKeys><Delimiter>/</Delimiter>"
                "<IsTruncated>false</IsTruncated>"
                "<Contents><Key>a/b</Key><LastModified>2021-03-04T05:06:07.089Z</LastModified>"
                "<ETag>&#34;abc&#34;</ETag><Size>3</Size>" +
                kOwner +
                "<StorageClass>STANDARD</StorageClass></Contents>"
                "<Contents><Key>e</Key><LastModified>2021-03-04T05:06:07.089Z</LastModified><ETag></ETag>"
                "<Size>3</Size>" +
                kOwner +
                "<StorageClass>STANDARD</StorageClass></Contents>"
                "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes></ListBucketResult>");
  // Turns the same page into a truncated one, now with URL encoding, so that the optional elements
  // appear.
  page.IsTruncated = true;
  page.NextMarker = "a b/c";
  r = generateListObjectsV1Response("bkt", "a b/", "a b/0", "/", "URL", 2, page);
  std::string xml = encodeResponse(r);
  EXPECT_NE(xml.find("<Prefix>a%20b/</Prefix><Marker>a%20b/0</Marker><NextMarker>a%20b/c</NextMarker>"),
            std::string::npos);
  // The delimiter goes through the encoder too, and its slash must survive.
  EXPECT_NE(xml.find("<Delimiter>/</Delimiter><IsTruncated>true</IsTruncated>"), std::string::npos);
  EXPECT_NE(xml.find("<Key>a/b</Key>"), std::string::npos);
  // The type is recognised in upper case yet echoed as it was sent, and it comes last in the body.
  EXPECT_TRUE(xml.ends_with("<EncodingType>URL</EncodingType></ListBucketResult>"));
}

// encoding-type=url as S3 writes it: what plain percent-decoding turns back
// into the key, with "/" left as it is.
TEST(EncodeResponse, URLEncodedNames) {
  struct Case {
    std::string name, want;
  };
  // The "+" case matters because a form decoder would read a bare plus as a space. The control
  // bytes and the two bytes of the accented letter show that encoding goes byte by byte, and the
  // "keep" case lists the characters that must pass through.
  const Case cases[] = {
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"100%", "100%25"},
      {"dir/sub/", "dir/sub/"},
      {std::string("\x01\x1f\x7f", 3), "%01%1F%7F"},
      {"tab\there\nnl", "tab%09here%0Anl"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"keep-_.~AZaz09", "keep-_.~AZaz09"},
      {"&<>\"'=?#", "%26%3C%3E%22%27%3D%3F%23"},
  };
  // Each name is tried in both cases of the type, then with no type, where it must come back
  // untouched.
  for (const auto& c : cases) {
    EXPECT_EQ(s3EncodeName(c.name, "url"), c.want) << c.name;
    EXPECT_EQ(s3EncodeName(c.name, "URL"), c.want) << c.name;
    EXPECT_EQ(s3EncodeName(c.name, ""), c.name);
  }
}

TEST(EncodeResponse, ListObjectsV2) {
  std::vector<ObjectInfo> objects = {obj("a"), obj("b"), obj("c")};
  // A limit of 1 against three objects and two prefixes: KeyCount must be 5, as the generator
  // counts what it was given and does not cut the page.
  auto r = generateListObjectsV2Response("bkt", "", "", "", "", "", "", false, false, 1, objects, {"x/", "y/"});
  EXPECT_EQ(r.KeyCount, 5);
  std::string xml = encodeResponse(r);
  EXPECT_NE(xml.find("<Name>bkt</Name><Prefix></Prefix><KeyCount>5</KeyCount><MaxKeys>1</MaxKeys>"
                     "<Delimiter></Delimiter><IsTruncated>false</IsTruncated>"),
            std::string::npos)
      << xml;
  // fetchOwner was false, so the entries carry the blank owner.
  EXPECT_NE(xml.find(kNoOwner), std::string::npos);
  // The opposite settings: owner wanted, page truncated, both tokens present. StartAfter is
  // encoded as a name, so "s a" becomes "s%20a".
  r = generateListObjectsV2Response("bkt", "p/", "tok/1", "tok/2", "s a", "/", "url", true, true, 1000, {obj("p/ k")},
                                    {});
  xml = encodeResponse(r);
  EXPECT_NE(xml.find("<Prefix>p/</Prefix><StartAfter>s%20a</StartAfter><ContinuationToken>tok/1"
                     "</ContinuationToken><NextContinuationToken>tok/2</NextContinuationToken><KeyCount>1"),
            std::string::npos)
      << xml;
  // The object now shows the default owner, because fetchOwner is true.
  EXPECT_NE(xml.find(kOwner), std::string::npos);
  // Only nameless objects: nothing counted.
  EXPECT_EQ(generateListObjectsV2Response("b", "", "", "", "", "", "", false, false, 1, {obj("")}, {}).KeyCount, 0);
}

TEST(EncodeResponse, ListObjectVersions) {
  ListObjectVersionsInfo page;
  // This version has no ID, so it must be listed as "null".
  ObjectInfo v = obj("k");
  v.IsLatest = true;
  // Same key with an empty ETag and size 0. Neither may appear, because a DeleteMarker element has
  // no place for them.
  ObjectInfo dm = obj("k", "", 0);
  dm.IsDeleteMarker = true;
  dm.VersionID = "v1";
  page.Objects = {v, dm};
  auto r = GenerateListObjectVersionsResponse("bkt", "", "", "", "", "", 1000, page);
  // The whole body is compared, which also proves that the two kinds of element follow each other
  // in listing order and that the empty next markers are left out.
  EXPECT_EQ(encodeResponse(r),
            kHead + "<ListVersionsResult" + kNS +
                "><Name>bkt</Name><Prefix></Prefix><KeyMarker></KeyMarker><VersionIdMarker></VersionIdMarker>"
                "<MaxKeys>1000</MaxKeys><Delimiter></Delimiter><IsTruncated>false</IsTruncated>"
                "<Version><Key>k</Key><VersionId>null</VersionId><IsLatest>true</IsLatest>"
                "<LastModified>2021-03-04T05:06:07.089Z</LastModified>" +
                kOwner +
                "<ETag>&#34;abc&#34;</ETag><Size>3</Size><StorageClass>STANDARD</StorageClass></Version>"
                "<DeleteMarker><Key>k</Key><VersionId>v1</VersionId><IsLatest>false</IsLatest>"
                "<LastModified>2021-03-04T05:06:07.089Z</LastModified>" +
                kOwner +
                "</DeleteMarker>"
                "</ListVersionsResult>");
}

TEST(EncodeResponse, CopyInitiateCompleteLocation) {
  EXPECT_EQ(encodeResponse(generateCopyObjectResponse("abc", kT)),
            kHead + "<CopyObjectResult" + kNS +
                "><LastModified>2021-03-04T05:06:07.089Z</LastModified><ETag>&#34;abc&#34;</ETag></CopyObjectResult>");
  // An empty ETag still yields two quotes in a copy reply. They read &#34; because the encoder
  // writes a quote as a numeric reference.
  EXPECT_EQ(encodeResponse(generateCopyObjectPartResponse("", kT)),
            kHead + "<CopyPartResult" + kNS +
                "><LastModified>2021-03-04T05:06:07.089Z</LastModified><ETag>&#34;&#34;</ETag></CopyPartResult>");
  // The space in the key stays, since this reply has no URL encoding.
  EXPECT_EQ(encodeResponse(generateInitiateMultipartUploadResponse("b", "a b/c", "u1")),
            kHead + "<InitiateMultipartUploadResult" + kNS +
                "><Bucket>b</Bucket><Key>a b/c</Key><UploadId>u1</UploadId></InitiateMultipartUploadResult>");
  EXPECT_EQ(encodeResponse(generateCompleteMultpartUploadResponse("b", "k", "http://h/b/k", "e-2")),
            kHead + "<CompleteMultipartUploadResult" + kNS +
                "><Location>http://h/b/k</Location><Bucket>b</Bucket><Key>k</Key><ETag>&#34;e-2&#34;</ETag>"
                "</CompleteMultipartUploadResult>");
  EXPECT_EQ(encodeResponse(LocationResponse{"eu-west-1"}),
            kHead + "<LocationConstraint" + kNS + ">eu-west-1</LocationConstraint>");
  // An empty location must still give an element with the namespace, not an empty body.
  EXPECT_EQ(encodeResponse(LocationResponse{}), kHead + "<LocationConstraint" + kNS + "></LocationConstraint>");
}

TEST(EncodeResponse, ListParts) {
  // Several fields are set just to show that they have no effect: the GLACIER class, the user
  // metadata, the "url" type and the last number of the part.
  ListPartsInfo info{.Bucket = "b",
                     .Object = "k",
                     .UploadID = "u",
                     .StorageClass = "GLACIER",
                     .PartNumberMarker = 0,
                     .NextPartNumberMarker = 0,
                     .MaxParts = 1000,
                     .IsTruncated = false,
                     .Parts = {{1, kT, "", 5, 9}},
                     .UserDefined = {{"x", "y"}},
                     .EncodingType = "url"};
  const std::string id = "0000000000000000000000000000000000000000000000000000000000000000";
  // The argument "" overrides the type in info. PartNumberMarker 0 is written, whereas
  // NextPartNumberMarker 0 is omitted.
  EXPECT_EQ(encodeResponse(generateListPartsResponse(info, "")),
            kHead + "<ListPartsResult" + kNS + "><Bucket>b</Bucket><Key>k</Key><UploadId>u</UploadId><Initiator><ID>" +
                id + "</ID><DisplayName></DisplayName></Initiator>" + kOwner +
                "<StorageClass>STANDARD</StorageClass><PartNumberMarker>0</PartNumberMarker><MaxParts>1000</MaxParts>"
                "<IsTruncated>false</IsTruncated><Part><PartNumber>1</PartNumber><LastModified>"
                "2021-03-04T05:06:07.089Z</LastModified><ETag>&#34;&#34;</ETag><Size>5</Size></Part>"
                "</ListPartsResult>");
  // Any value other than 0 brings the element back.
  info.NextPartNumberMarker = 7;
  EXPECT_NE(encodeResponse(generateListPartsResponse(info, "")).find("<NextPartNumberMarker>7</NextPartNumberMarker>"),
            std::string::npos);
}

TEST(EncodeResponse, ListMultipartUploads) {
  // The type "ignored" must lose against the "url" passed to the generator, and the upload's own
  // STANDARD must not reach the reply.
  ListMultipartsInfo info{.KeyMarker = "k m",
                          .UploadIDMarker = "u/1",
                          .NextKeyMarker = "",
                          .NextUploadIDMarker = "",
                          .MaxUploads = 10,
                          .IsTruncated = false,
                          .Uploads = {{"a/b", "u2", kT, "STANDARD"}},
                          .Prefix = "",
                          .Delimiter = "/",
                          .CommonPrefixes = {"c/"},
                          .EncodingType = "ignored"};
  // Unlike the object listings, this reply keeps both next markers even when they are empty. "k m"
  // becomes "k%20m".
  EXPECT_EQ(encodeResponse(generateListMultipartUploadsResponse("b", info, "url")),
            kHead + "<ListMultipartUploadsResult" + kNS +
                "><Bucket>b</Bucket><KeyMarker>k%20m</KeyMarker><UploadIdMarker>u/1</UploadIdMarker><NextKeyMarker>"
                "</NextKeyMarker><NextUploadIdMarker></NextUploadIdMarker><Delimiter>/</Delimiter><Prefix></Prefix>"
                "<EncodingType>url</EncodingType><MaxUploads>10</MaxUploads><IsTruncated>false</IsTruncated>"
                "<Upload><Key>a/b</Key><UploadId>u2</UploadId><Initiator><ID></ID><DisplayName></DisplayName>"
                "</Initiator>" +
                kNoOwner +
                "<StorageClass></StorageClass><Initiated>2021-03-04T05:06:07.089Z"
                "</Initiated></Upload><CommonPrefixes><Prefix>c/</Prefix></CommonPrefixes>"
                "</ListMultipartUploadsResult>");
}

TEST(EncodeResponse, MultiDelete) {
  // Its VersionID stays empty, so only the fields about the marker created by the delete are
  // expected next to the key.
  ObjectVersionIdentifier marker;
  marker.ObjectName = "v";
  marker.DeleteMarker = true;
  marker.DeleteMarkerVersionID = "dm1";
  // One entry of each alternative, to show that the plain identifier is written with its key
  // alone.
  std::vector<std::variant<ObjectIdentifier, ObjectVersionIdentifier>> deleted = {ObjectIdentifier{"a", ""}, marker};
  std::vector<DeleteError> errs = {{"AccessDenied", "Access Denied.", "x", "7"}, {"InternalError", "m", "y", ""}};
  EXPECT_EQ(encodeResponse(generateMultiDeleteResponse(false, deleted, {})),
            kHead + "<DeleteResult" + kNS +
                "><Deleted><Key>a</Key></Deleted><Deleted><Key>v</Key><DeleteMarker>true</DeleteMarker>"
                "<DeleteMarkerVersionId>dm1</DeleteMarkerVersionId></Deleted></DeleteResult>");
  // Quiet mode must drop both deleted entries and keep both errors in order. The second error has
  // no version ID and so no VersionId element.
  EXPECT_EQ(encodeResponse(generateMultiDeleteResponse(true, deleted, errs)),
            kHead + "<DeleteResult" + kNS +
                "><Error><Code>AccessDenied</Code><Message>Access Denied.</Message><Key>x</Key><VersionId>7"
                "</VersionId></Error><Error><Code>InternalError</Code><Message>m</Message><Key>y</Key></Error>"
                "</DeleteResult>");
}

TEST(EncodeResponse, HostileKeysStayWellFormedAndURLModeKeepsThem) {
  struct Case {
    std::string key, plain, url;
  };
  // For plain mode, a byte that is not valid UTF-8 becomes one U+FFFD, so the surrogate gives
  // three, whereas U+FFFE is well-formed UTF-8 and gives one. The explicit length 5 keeps the
  // embedded NUL in the key. The literals are split because a hex escape takes every hex digit
  // that follows: "\x01c" would be the single byte 1C.
  const std::vector<Case> cases = {
      {"<&>\"'", "&lt;&amp;&gt;&#34;&#39;", "%3C%26%3E%22%27"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d", "a%09b%0Ac%0Dd"},
      {std::string("a\0b\x01"
                   "c",
                   5),
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c",
       "a%00b%01c"},
      {"bad\xff\xfe", "bad\xEF\xBF\xBD\xEF\xBF\xBD", "bad%FF%FE"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "%ED%A0%80"},  // an encoded surrogate
      {"\xef\xbf\xbe", "\xEF\xBF\xBD", "%EF%BF%BE"},                          // U+FFFE is outside XML
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf%C3%A9%20%F0%9F%98%80"},
      {"]]>", "]]&gt;", "%5D%5D%3E"},
  };
  // Plain mode loses the bytes that XML cannot hold. URL mode keeps them, because the name is
  // encoded to ASCII before the XML encoder sees it.
  for (const Case& c : cases) {
    ListObjectsInfo page;
    page.Objects = {obj(c.key)};
    std::string plain = encodeResponse(generateListObjectsV1Response("b", "", "", "", "", 1, page));
    EXPECT_NE(plain.find("<Key>" + c.plain + "</Key>"), std::string::npos) << c.plain;
    std::string url = encodeResponse(generateListObjectsV1Response("b", "", "", "", "url", 1, page));
    EXPECT_NE(url.find("<Key>" + c.url + "</Key>"), std::string::npos) << c.url;
  }
}

TEST(ListTime, MillisecondsCutInUTC) {
  // 10:00:00.9999 at UTC+02:00 is 08:00:00.999Z.
  Time t = sys_days{year{2022} / 1 / 2} + hours{8} + milliseconds{999} + microseconds{900};
  ListObjectsInfo page;
  page.Objects = {obj("k")};
  // 999.9 ms lies just below the next second, so rounding instead of cutting would show
  // 08:00:01.000Z.
  page.Objects[0].ModTime = t;
  EXPECT_NE(encodeResponse(generateListObjectsV1Response("b", "", "", "", "", 1, page))
                .find("<LastModified>2022-01-02T08:00:00.999Z</LastModified>"),
            std::string::npos);
}

TEST(WriteResponse, CommonHeadersTypeStatusAndFlush) {
  http::testing::ResponseRecorder w;
  // Set before the call, to check that the header does not reach the client even when it is
  // already on the writer.
  w.Headers()["x-amz-server-side-encryption-customer-key"] = {"secret"};
  writeResponse(w, 200, std::string_view("<x/>"), mimeXML);
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Server"), "Vorerero/3.2.6");
  EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Accept-Ranges"), "bytes");
  EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Content-Type"), "application/xml");
  EXPECT_FALSE(w.SentHeaders.contains("X-Amz-Server-Side-Encryption-Customer-Key"));
  EXPECT_FALSE(w.SentHeaders.contains("X-Amz-Bucket-Region"));
  // The four bytes of "<x/>".
  EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Content-Length"), "4");
  EXPECT_EQ(w.Body, "<x/>");
  EXPECT_EQ(w.Flushes, 1);

  // A fresh recorder, so that the headers and the flush of the first reply cannot affect these
  // checks. Without a body there is no type to announce and nothing to flush.
  http::testing::ResponseRecorder empty;
  WriteSuccessNoContent(empty);
  EXPECT_EQ(empty.Code, 204);
  EXPECT_FALSE(empty.SentHeaders.contains("Content-Type"));
  EXPECT_EQ(empty.Flushes, 0);
}

TEST(DefaultOwnerID, OnlySixtyFourLowerHexDigits) {
  // An Error that holds a failure converts to true. The first ID is one digit short, the second
  // has the right length but upper-case digits.
  EXPECT_TRUE(setDefaultOwnerID(std::string(63, 'a')));
  EXPECT_TRUE(setDefaultOwnerID(std::string(64, 'A')));
  // A refused ID must leave the default in place; the other tests rely on that as well when they
  // compare owners.
  EXPECT_EQ(defaultOwnerID(), std::string(64, '0'));
}

}  // namespace
}  // namespace vorerero::cmd
