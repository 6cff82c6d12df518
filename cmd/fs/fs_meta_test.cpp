/*
 * Checks the metadata record in both directions against exact file contents, and its translation
 * into object information. The file tests write raw bytes to a temporary fs.json, open it under a
 * lock and then read it into a record or replace it from one. The record tests need no file: they
 * fill the metadata or parts in memory and compare the derived fields. Byte-exact comparison
 * matters because member order, escaping and omitted members are all part of the stored format.
 */
#include "cmd/fs/fs_meta.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "cmd/errors/storage_errors.h"
#include "cmd/fs/testing/store_fixture.h"

namespace vorerero::cmd::fs {
namespace {

class FSMetaTest : public testing::TempDirTest {
 protected:
  // Rewrites the file and parses it into a new record for each call.
  Result<fsMetaV1> read(const std::string& content) {
    testing::writeFile(dir_ / "fs.json", content);
    VORERERO_TRY(auto f, lock::LockedOpenFile((dir_ / "fs.json").string(), O_RDONLY, 0));
    fsMetaV1 m;
    // Filled beforehand to show that ReadFrom replaces Meta instead of merging into it: a file
    // without "meta" must leave it empty.
    m.Meta = {{"before", "x"}};
    VORERERO_RETURN_IF_ERROR(m.ReadFrom(Context::Background(), f));
    return m;
  }
};

TEST_F(FSMetaTest, ReadFrom) {
  EXPECT_EQ(read("").error(), errEOF);
  // Each one ends in a version that is not accepted: "1.0.3" itself, the number 102 read as "102",
  // and an empty text for both the missing member and the unparsable file.
  for (const char* bad : {R"({"version":"1.0.3"})", R"({"version":102})", R"({"meta":{}})", "not json"}) {
    EXPECT_EQ(read(bad).error(), errCorruptedFormat) << bad;
  }
  auto bare = read(R"({"version":"1.0.0"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->Meta.empty());
  EXPECT_TRUE(bare->Parts.empty());
  // A record saved over a longer one may leave old bytes behind it.
  auto trailing = read(R"({"version":"1.0.2","meta":{"etag":"e"},"parts":[{"number":2,"name":"object2"}]}old tail)");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->Meta.at("etag"), "e");
  ASSERT_EQ(trailing->Parts.size(), 1u);
  EXPECT_EQ(trailing->Parts[0].Number, 2);
}

TEST_F(FSMetaTest, WriteToReplacesAndEscapes) {
  // Far longer than the record, so leftover bytes would show if the file were not shortened.
  testing::writeFile(dir_ / "fs.json", std::string(500, 'x'));
  auto f = lock::LockedOpenFile((dir_ / "fs.json").string(), O_RDWR, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(newFSMetaV1().WriteTo(*f).value(), 75);
  EXPECT_EQ(testing::readFile(dir_ / "fs.json"),
            R"({"version":"1.0.2","checksum":{"algorithm":"","blocksize":0,"hashes":null}})");
  // "k" needs each kind of escape and "bad" holds a byte that is not UTF-8. In the output "bad"
  // comes first, as keys are sorted, and its byte has become U+FFFD.
  fsMetaV1 m = newFSMetaV1({{"k", "<a&b>\"\n"}, {"bad", "\xff"}});
  m.AddObjectPart(1, "object1", "e1", 5);
  ASSERT_TRUE(m.WriteTo(*f));
  EXPECT_EQ(testing::readFile(dir_ / "fs.json"),
            R"({"version":"1.0.2","checksum":{"algorithm":"","blocksize":0,"hashes":null},)"
            R"("meta":{"bad":")"
            "\xEF\xBF\xBD"
            R"(","k":"\u003ca\u0026b\u003e\"\n"},)"
            R"("parts":[{"number":1,"name":"object1","etag":"e1","size":5,"actualSize":0}]})");
}

TEST(FSMetaRecordTest, ToObjectInfo) {
  // With both "md5Sum" and "etag" present, the first must win. Only the content type derived from
  // ".JPG" and the "user" entry may remain in UserDefined.
  fsMetaV1 m = newFSMetaV1({{"md5Sum", "m"},
                            {"etag", "e"},
                            {"x-amz-storage-class", "STANDARD"},
                            {"expires", "Mon, 02 Jan 2006 15:04:05 GMT"},
                            {"user", "u"}});
  ObjectInfo oi = m.ToObjectInfo("b", "photo.JPG", nullptr);
  EXPECT_EQ(oi.ETag, "m");
  EXPECT_EQ(oi.ContentType, "image/jpeg");
  EXPECT_EQ(oi.StorageClass, "STANDARD");
  EXPECT_EQ(oi.ModTime, Time{});
  EXPECT_EQ(std::chrono::system_clock::to_time_t(oi.Expires), 1136214245);
  EXPECT_EQ(oi.UserDefined, (Metadata{{"content-type", "image/jpeg"}, {"user", "u"}}));

  // "tomorrow" fits neither date form and leaves Expires unset. The dot in "a.d/file" is followed
  // by a slash, so there is no extension and the type is the generic one.
  fsMetaV1 rr = newFSMetaV1({{"x-amz-storage-class", "REDUCED_REDUNDANCY"}, {"expires", "tomorrow"}});
  ObjectInfo r = rr.ToObjectInfo("b", "a.d/file", nullptr);
  EXPECT_EQ(r.StorageClass, "REDUCED_REDUNDANCY");
  EXPECT_EQ(r.UserDefined.at("x-amz-storage-class"), "REDUCED_REDUNDANCY");
  EXPECT_EQ(r.Expires, Time{});
  EXPECT_EQ(r.ContentType, "application/octet-stream");

  // Stored as a client sent it, in the lenient forms earlier stores read.
  for (const char* stored : {"Mon, 2 Jan 2006 15:04:05 GMT", "monday, 02 january 2006 15:04:05 GMT"}) {
    EXPECT_EQ(std::chrono::system_clock::to_time_t(
                  newFSMetaV1({{"expires", stored}}).ToObjectInfo("b", "o", nullptr).Expires),
              1136214245)
        << stored;
  }

  // The stored ETag and content type and the directory's own 4096 bytes must all give way to the
  // fixed values of a directory object.
  FileInfo dir{.Name = "d", .Size = 4096, .Mode = S_IFDIR};
  fsMetaV1 d = newFSMetaV1({{"etag", "x"}, {"content-type", "text/plain"}});
  ObjectInfo di = d.ToObjectInfo("b", "a/b/", &dir);
  EXPECT_TRUE(di.IsDir);
  EXPECT_EQ(di.Size, 0);
  EXPECT_EQ(di.ETag, emptyETag);
  EXPECT_EQ(di.ContentType, "application/octet-stream");
}

TEST(FSMetaRecordTest, PartsAndComparison) {
  fsMetaV1 m;
  // Added as 3, 1, 2 to show the sorting; adding 2 again replaces that entry, so the count stays
  // at three.
  for (int64_t n : {3, 1, 2}) m.AddObjectPart(n, "object" + std::to_string(n), "e", n);
  m.AddObjectPart(2, "object2", "f", 9);
  ASSERT_EQ(m.Parts.size(), 3u);
  EXPECT_EQ(m.Parts[1].ETag, "f");
  EXPECT_EQ(m.ObjectPartIndex(3), 2);
  EXPECT_EQ(m.ObjectPartIndex(7), -1);
  // An exact match, a missing part, two parts swapped, and an ETag that differs only in case.
  const struct {
    std::vector<CompletePart> parts;
    bool same;
  } cases[] = {{{{1, "e"}, {2, "f"}, {3, "e"}}, true},
               {{{1, "e"}, {2, "f"}}, false},
               {{{2, "f"}, {1, "e"}, {3, "e"}}, false},
               {{{1, "E"}, {2, "f"}, {3, "e"}}, false}};
  for (const auto& c : cases) EXPECT_EQ(isPartsSame(m.Parts, c.parts), c.same);
}

}  // namespace
}  // namespace vorerero::cmd::fs
