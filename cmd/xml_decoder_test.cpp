/*
 * Exercises the XML decoders on in-memory bodies: what they accept, what they refuse, how much
 * they read, and the error codes of parseLocationConstraint. An Error is true when it holds a
 * failure, so ASSERT_FALSE and EXPECT_FALSE around decodeString mean that decoding succeeded.
 */
#include "cmd/xml_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace vorerero::cmd {
namespace {

// The overload is chosen by the type of v; the default limit of 0 stands for an undeclared length.
template <class T>
Error decodeString(const std::string& body, T& v, int64_t limit = 0) {
  io::StringReader r(body);
  return xmlDecoder(r, v, limit);
}

TEST(XMLDecoder, RequestBodiesByLocalName) {
  CompleteMultipartUpload c;
  // One body mixes prefixed and plain elements, a foreign encoding label, a padded number and an
  // unknown element. The two parts expected below show that <Other/> is skipped and that a missing
  // Size or UpstreamSize is no error.
  ASSERT_FALSE(decodeString(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
      "<s3:CompleteMultipartUpload xmlns:s3=\"urn:x\"><s3:Part><s3:PartNumber> 2 </s3:PartNumber>"
      "<s3:ETag>\"e&amp;2\"</s3:ETag><Size>5</Size></s3:Part><Part><PartNumber>3</PartNumber><ETag>e3</ETag>"
      "<UpstreamSize>7</UpstreamSize></Part><Other/></s3:CompleteMultipartUpload>",
      c));
  ASSERT_EQ(c.Parts.size(), 2u);
  EXPECT_EQ(c.Parts[0].PartNumber, 2);
  EXPECT_EQ(c.Parts[0].ETag, "\"e&2\"");
  EXPECT_EQ(c.Parts[0].Size, 5);
  EXPECT_EQ(c.Parts[1].UpstreamSize, 7);

  DeleteObjectsRequest d;
  // The reference &#x9; must arrive as a real tab inside the key, and the first object has no
  // VersionId at all.
  ASSERT_FALSE(
      decodeString("<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>"
                   "<Object><Key>a&#x9;b</Key></Object><Object><Key>c</Key><VersionId>v1</VersionId>"
                   "</Object></Delete>",
                   d));
  EXPECT_TRUE(d.Quiet);
  ASSERT_EQ(d.Objects.size(), 2u);
  EXPECT_EQ(d.Objects[0].ObjectName, "a\tb");
  EXPECT_EQ(d.Objects[1].VersionID, "v1");

  createBucketLocationConfiguration loc;
  ASSERT_FALSE(
      decodeString("<CreateBucketConfiguration><LocationConstraint>eu-west-1</LocationConstraint>"
                   "</CreateBucketConfiguration>",
                   loc));
  EXPECT_EQ(loc.Location, "eu-west-1");
}

// Each record is filled beforehand, so a decoder that cleared or partly filled it before failing
// would be caught.
TEST(XMLDecoder, RefusesWhatItShouldAndLeavesTheRecord) {
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">]>"
      "<Delete><Object><Key>&lol2;</Key></Object></Delete>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<Delete><Object><Key>&x;</Key></Object></Delete>";
  // The bodies fail at different stages: "maybe" is well-formed XML and is only refused by
  // boolChild, while the unclosed <Delete> does not get past the parser.
  for (const std::string& bad : {laughs, external, std::string(""), std::string("<Delete>"),
                                 std::string("<Delete><Quiet>maybe</Quiet></Delete>"), std::string("not xml")}) {
    DeleteObjectsRequest d;
    d.Objects = {{"keep", ""}};
    EXPECT_TRUE(decodeString(bad, d)) << bad;
    ASSERT_EQ(d.Objects.size(), 1u);
    EXPECT_EQ(d.Objects[0].ObjectName, "keep");
  }
  CompleteMultipartUpload c;
  // The root <C> is not what fails here, since this decoder does not compare it; "x1" is no
  // integer.
  EXPECT_TRUE(decodeString("<C><Part><PartNumber>x1</PartNumber></Part></C>", c));
  createBucketLocationConfiguration loc;
  // Here the root's name is the only thing wrong.
  EXPECT_TRUE(decodeString("<Other><LocationConstraint>x</LocationConstraint></Other>", loc));
}

TEST(XMLDecoder, EveryReadIsBounded) {
  // Undeclared length: refused past the cap, however the body goes on.
  std::string huge = "<Delete>" + std::string(maxXMLRequestBody, ' ') + "</Delete>";
  // The body is well-formed and 17 bytes over the cap, the length of its two tags, so size alone
  // can refuse it.
  DeleteObjectsRequest d;
  EXPECT_TRUE(decodeString(huge, d, 0));
  // A declared length larger than the cap is capped as well.
  EXPECT_TRUE(decodeString(huge, d, int64_t{1} << 40));
  // A declared length cuts the body: what follows is not read.
  createBucketLocationConfiguration loc;
  // The limit passed below is exactly this document's length, so the cut falls right before the
  // junk.
  const std::string doc = "<CreateBucketConfiguration></CreateBucketConfiguration>";
  EXPECT_FALSE(decodeString(doc + "trailing junk", loc, static_cast<int64_t>(doc.size())));
}

// The same empty body appears with length 0 and with -1, because only a length of 0 excuses a body
// that does not decode.
TEST(ParseLocationConstraint, EmptyAndMalformedBodies) {
  struct Case {
    std::string body;
    int64_t length;
    std::string location;
    APIErrorCode code;
  };
  const std::string good =
      "<CreateBucketConfiguration><LocationConstraint>us-west-2</LocationConstraint>"
      "</CreateBucketConfiguration>";
  // Lengths match the bodies where one is declared: 7 for "not xml" and 28 for the self-closed
  // element. The -1 rows stand for an undeclared length, which still yields the location when the
  // document is good.
  const std::vector<Case> cases = {
      {"", 0, "", ErrNone},
      {"", -1, "", ErrMalformedXML},
      {"not xml", 7, "", ErrMalformedXML},
      {good, static_cast<int64_t>(good.size()), "us-west-2", ErrNone},
      {good, -1, "us-west-2", ErrNone},
      {"<CreateBucketConfiguration/>", 28, "", ErrNone},
  };
  for (const Case& c : cases) {
    http::Request r;
    // A reader is used up by decoding, so each case gets a new one.
    r.Body = std::make_shared<io::StringReader>(c.body);
    r.ContentLength = c.length;
    LocationConstraint got = parseLocationConstraint(r);
    EXPECT_EQ(got.location, c.location) << c.body;
    EXPECT_EQ(got.errCode, c.code) << c.body;
  }
  // Body stays null, which must behave like an empty body of length 0.
  http::Request noBody;
  EXPECT_EQ(parseLocationConstraint(noBody).errCode, ErrNone);
}

}  // namespace
}  // namespace vorerero::cmd
