/*
 * Pins the stored form of multipart uploads: the exact text of the record, the object names and
 * the parser's errors. Uploads already in a bucket are found by these names, so a change that
 * breaks an expectation here also cuts them off.
 */
#include "cmd/gateway/gcs/multipart_records.h"

#include <gtest/gtest.h>

namespace vorerero::cmd::gcs {
namespace {

TEST(MultipartRecordTest, EncodesInOrderWithHTMLEscapesAndReadsBack) {
  // The last three bytes are U+2028 in UTF-8, which the record must hold as an escape.
  const gcsMultipartMetaV1 m{.Version = "1", .Bucket = "b", .Object = "a<b>&c\xe2\x80\xa8"};
  const std::string text = encodeMultipartRecord(m);
  EXPECT_EQ(text, "{\"version\":\"1\",\"bucket\":\"b\",\"object\":\"a\\u003cb\\u003e\\u0026c\\u2028\"}\n");
  auto back = decodeMultipartRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Object, m.Object);
  // Cut-off JSON must come back as an error, not as an exception.
  EXPECT_FALSE(decodeMultipartRecord("{"));
}

TEST(MultipartRecordTest, Names) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(uploadRecordName(id), "vorerero.sys.tmp/multipart/v1/" + id + "/gcs.json");
  EXPECT_EQ(partObjectName(id, 7, "e"), "vorerero.sys.tmp/multipart/v1/" + id + "/00007.e");
  EXPECT_EQ(partObjectName(id, 123456, "e"), "vorerero.sys.tmp/multipart/v1/" + id + "/123456.e");
  EXPECT_EQ(composedObjectName(id, "c", 1), "vorerero.sys.tmp//tmp/" + id + "/c/composed-object-00001");
  EXPECT_TRUE(validUploadID(id));
  // The third id is one character short. The last has the right length but a slash where a dash
  // belongs.
  for (const char* bad : {"", "../x", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b/d9cb-469f-a165-70867728950e"}) {
    EXPECT_FALSE(validUploadID(bad)) << bad;
  }
}

TEST(MultipartRecordTest, PartNamesParse) {
  auto p = parsePartObjectName("vorerero.sys.tmp/multipart/v1/id/00012.abc.d");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Number, 12);
  EXPECT_EQ(p->ETag, "abc.d");
  struct Case {
    const char* name;
    const char* want;
  };
  // One name for each error, in the order the parser can raise them.
  const Case cases[] = {
      {"vorerero.sys.tmp/multipart/v1/id", "Invalid multipart upload format"},
      {"vorerero.sys.tmp/multipart/v1/id/00012", "Invalid multipart part format"},
      {"vorerero.sys.tmp/multipart/v1/id/x1.e", "Invalid part number"},
  };
  for (const Case& c : cases) {
    auto got = parsePartObjectName(c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace vorerero::cmd::gcs
