// Copies and composes, object ACLs, downloads to files, browser POST
// uploads and select against moto_server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "s3client/client.h"
#include "s3client/copy_options.h"
#include "s3client/post_policy.h"
#include "s3client/select.h"
#include "s3client/testing/moto_suite.h"

namespace s3client {
namespace {

namespace io = vorerero::io;
namespace fs = std::filesystem;

// 64-bit, so products such as 9 * kMiB have the type of the sizes and offsets they are compared
// with.
constexpr int64_t kMiB = int64_t{1} << 20;

class ExtendedOpsMotoTest : public testing::MotoClientSuite {
 protected:
  // ASSERT_TRUE needs a void function and leaves only this helper: the test that called it runs on
  // after a failed upload.
  void put(const std::string& bucket, const std::string& object, const std::string& data,
           const PutObjectOptions& opts = {}) {
    io::StringReader body(data);
    auto info = c().PutObject(bg(), bucket, object, body, static_cast<int64_t>(data.size()), opts);
    ASSERT_TRUE(info) << info.error().Message();
  }
  // Returns a value, so it can't use ASSERT macros. A failure is recorded and gives "", the same
  // as an empty object would.
  std::string get(const std::string& bucket, const std::string& object) {
    auto obj = c().GetObject(bg(), bucket, object, {});
    EXPECT_TRUE(obj);
    if (!obj) return "";
    auto data = io::ReadAll(**obj);
    EXPECT_TRUE(data);
    return data ? *data : "";
  }
};

TEST_F(ExtendedOpsMotoTest, CopyAndComposeReadBack) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and for
  // the other calls that return a plain Error.
  ASSERT_FALSE(c().MakeBucket(bg(), "compose", {}));
  // S3 requires each part of a multipart upload except the last to be at least 5 MiB. The 6 MiB
  // object can therefore come first, and the 3 MiB one only last.
  const std::string six(6 * kMiB, 'a');
  std::string three(3 * kMiB, 'b');
  // Marks the first byte, so a copy that starts at the wrong offset in this otherwise uniform
  // object shows up.
  three[0] = 'c';
  put("compose", "six", six, {.UserMetadata = {{"from", "six"}}});
  put("compose", "three", three);

  auto copied = c().CopyObject(
      bg(), {.Bucket = "compose", .Object = "copy", .UserMetadata = {{"k", "v"}}, .ReplaceMetadata = true},
      {.Bucket = "compose", .Object = "three"});
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(get("compose", "copy"), three);
  auto stat = c().StatObject(bg(), "compose", "copy", {});
  ASSERT_TRUE(stat);
  // The key was sent as "k" and is read back as "K": metadata travels in header names, whose case
  // is not kept.
  EXPECT_EQ(stat->UserMetadata["K"], "v");

  auto composed = c().ComposeObject(bg(), {.Bucket = "compose", .Object = "joined"},
                                    {{.Bucket = "compose", .Object = "six"}, {.Bucket = "compose", .Object = "three"}});
  ASSERT_TRUE(composed) << composed.error().Message();
  // 6 MiB + 3 MiB; the read-back below also checks the order of the two sources.
  EXPECT_EQ(composed->Size, 9 * kMiB);
  EXPECT_EQ(get("compose", "joined"), six + three);
  auto joined = c().StatObject(bg(), "compose", "joined", {});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->UserMetadata["From"], "six") << "the first source's metadata";

  // Ranges of both, the first at least 5 MiB.
  auto ranged = c().ComposeObject(
      bg(), {.Bucket = "compose", .Object = "ranged"},
      {{.Bucket = "compose", .Object = "six", .MatchRange = true, .Start = 10, .End = 10 + 5 * kMiB - 1},
       {.Bucket = "compose", .Object = "three", .MatchRange = true, .Start = 0, .End = 9}});
  ASSERT_TRUE(ranged) << ranged.error().Message();
  // End is inclusive: 10 to 10 + 5 MiB - 1 is exactly 5242880 bytes, and 0 to 9 is ten bytes, the
  // first of them the marker 'c'. The result has 5242890 bytes.
  EXPECT_EQ(get("compose", "ranged"), six.substr(10, 5 * kMiB) + three.substr(0, 10));

  // (moto_server applies no copy-source condition to part copies, so the
  // replaced-source case runs against the fixture server only.)
  auto uploads = c().ListPaginatedMultipartUploads(bg(), "compose", "", "", "", "", 1000);
  ASSERT_TRUE(uploads) << uploads.error().Message();
  // An upload left open would still be listed here, so this checks that the composes finished or
  // removed what they started.
  EXPECT_TRUE(uploads->Uploads.empty());
}

TEST_F(ExtendedOpsMotoTest, CannedAndGrantedACLs) {
  ASSERT_FALSE(c().MakeBucket(bg(), "acls", {}));
  // moto_server writes one owner grant for "bucket-owner-read" (the bucket's
  // owner is the object's) and no WRITE grant for "public-read-write" on an
  // object: the names are those its documents give.
  const std::pair<const char*, const char*> cases[] = {{"private", "private"},
                                                       {"public-read", "public-read"},
                                                       {"authenticated-read", "authenticated-read"},
                                                       {"bucket-owner-read", "private"},
                                                       {"public-read-write", "public-read"}};
  for (const auto& [canned, read] : cases) {
    SCOPED_TRACE(canned);
    // Each object is named after the ACL it is stored with, so the cases don't overwrite one
    // another.
    put("acls", canned, "x", {.RawHeaders = {{"x-amz-acl", canned}}});
    auto info = c().GetObjectACL(bg(), "acls", canned);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->Metadata["X-Amz-Acl"], std::vector<std::string>{read});
    EXPECT_FALSE(info->Owner.ID.empty());
  }
  put("acls", "granted", "x",
      {.RawHeaders = {{"x-amz-grant-read", "id=reader1"}, {"x-amz-grant-write-acp", "id=writer1"}}});
  auto info = c().GetObjectACL(bg(), "acls", "granted");
  ASSERT_TRUE(info) << info.error().Message();
  // These grants match no canned ACL, so they come back as separate grant entries. The check uses
  // contains because operator[] would insert the key.
  EXPECT_FALSE(info->Metadata.contains("X-Amz-Acl"));
  EXPECT_EQ(info->Metadata["X-Amz-Grant-Read"], std::vector<std::string>{"id=reader1"});
  EXPECT_EQ(info->Metadata["X-Amz-Grant-Write-Acp"], std::vector<std::string>{"id=writer1"});
}

TEST_F(ExtendedOpsMotoTest, DownloadsToFiles) {
  ASSERT_FALSE(c().MakeBucket(bg(), "fget", {}));
  // 2097169 bytes, an odd length, so a copy that only handles whole blocks would lose the tail.
  const std::string data(2 * kMiB + 17, 'd');
  put("fget", "obj", data);
  // The process id keeps parallel runs apart; the removal below clears what an earlier process
  // with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("fget-moto-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Neither the directory nor "sub" exists at this point, so the first download also has to create
  // the parents.
  const std::string target = (dir / "sub" / "obj.bin").string();
  ASSERT_FALSE(c().FGetObject(bg(), "fget", "obj", target, {}));
  auto stat = c().StatObject(bg(), "fget", "obj", {});
  ASSERT_TRUE(stat);
  // Resumed from a part file of 1000 bytes.
  fs::remove(target);
  // The name must match the one FGetObject derives from target and ETag, or the file isn't picked
  // up. The temporary stream closes at the end of the statement, so all 1000 bytes are on disk
  // before the download asks for the rest.
  std::ofstream(target + stat->ETag + ".part.dezod", std::ios::binary) << data.substr(0, 1000);
  ASSERT_FALSE(c().FGetObject(bg(), "fget", "obj", target, {}));
  std::ifstream in(target, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), data);
  // Only the target may remain. A seeded part file that was not used would still lie beside it and
  // make the count 2, which the content check alone would miss.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST_F(ExtendedOpsMotoTest, BrowserPostStoresTheObject) {
  ASSERT_FALSE(c().MakeBucket(bg(), "posts", {}));
  PostPolicy p;
  ASSERT_FALSE(p.SetExpires(std::chrono::system_clock::now() + std::chrono::minutes(10)));
  ASSERT_FALSE(p.SetBucket("posts"));
  ASSERT_FALSE(p.SetKey("form/upload.txt"));
  ASSERT_FALSE(p.SetContentType("text/plain"));
  // Both bounds are in bytes; the text posted below has 16.
  ASSERT_FALSE(p.SetContentLengthRange(1, 1024));
  auto signed_ = c().PresignedPostPolicy(bg(), p);
  ASSERT_TRUE(signed_) << signed_.error().Message();
  // curl's form fields read each value from a file: no value passes a shell.
  const fs::path dir = fs::temp_directory_path() / ("post-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The reply body is dropped and only the status code is printed, which is what the pipe
  // delivers.
  std::string cmd = "curl -s -o /dev/null -w '%{http_code}' ";
  int i = 0;
  for (const auto& [name, value] : signed_->second) {
    // Files are numbered, so a form field's name need not be usable as a file name.
    const fs::path f = dir / std::to_string(i++);
    std::ofstream(f, std::ios::binary) << value;
    cmd += "-F '" + name + "=<" + f.string() + "' ";
  }
  std::ofstream(dir / "file", std::ios::binary) << "posted by a form";
  // The file field goes last because S3 ignores form fields that follow it.
  cmd += "-F 'file=@" + (dir / "file").string() + "' '" + signed_->first.String() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char code[8] = {};
  ASSERT_NE(std::fgets(code, sizeof(code), pipe), nullptr);
  ::pclose(pipe);
  fs::remove_all(dir);
  // The first digit is enough: a form upload may be answered with 200, 201 or 204.
  EXPECT_EQ(std::string(code)[0], '2') << code;
  EXPECT_EQ(get("posts", "form/upload.txt"), "posted by a form");
}

TEST_F(ExtendedOpsMotoTest, SelectOverCSV) {
  ASSERT_FALSE(c().MakeBucket(bg(), "select", {}));
  put("select", "data.csv", "name,qty\napple,3\npear,5\n");
  SelectObjectOptions o{.Expression = "SELECT * FROM S3Object", .ExpressionType = "SQL"};
  o.InputSerialization.CompressionType = "NONE";
  // The format sections are optional; emplace makes the CSV one present so that it can be
  // configured.
  o.InputSerialization.CSV.emplace();
  // USE treats the first line, "name,qty", as column names and not as a record.
  o.InputSerialization.CSV->SetFileHeaderInfo("USE");
  o.OutputSerialization.CSV.emplace();
  auto results = c().SelectObjectContent(bg(), "select", "data.csv", o);
  ASSERT_TRUE(results) << results.error().Message();
  auto data = io::ReadAll(**results);
  ASSERT_TRUE(data) << data.error().Message();
  // Looks only for the two names, so the test doesn't depend on the server's exact CSV output.
  EXPECT_NE(data->find("apple"), std::string::npos) << *data;
  EXPECT_NE(data->find("pear"), std::string::npos) << *data;
  EXPECT_FALSE((*results)->Close());
}

}  // namespace
}  // namespace s3client
