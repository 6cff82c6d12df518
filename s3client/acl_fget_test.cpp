// Object ACLs read as canned names or grant headers, and downloads to
// local files through their part files, against the scripted fixture
// server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "s3client/client.h"
#include "s3client/object_acl.h"
#include "s3client/operation_helpers.h"
#include "s3client/part_file.h"
#include "s3client/testing/fixture_client.h"
#include "s3client/testing/fixture_server.h"

namespace s3client {
namespace {

using testing::FixtureReply;
using testing::FixtureRequest;
using testing::FixtureServer;
using vorerero::Context;
namespace fs = std::filesystem;

constexpr const char* kAllUsers = "http://acs.amazonaws.com/groups/global/AllUsers";
constexpr const char* kAuthUsers = "http://acs.amazonaws.com/groups/global/AuthenticatedUsers";

// Writes both ID and URI, so a row leaves the one it does not use empty. The values are pasted in
// unescaped and must not hold markup.
std::string grant(const std::string& id, const std::string& uri, const std::string& permission) {
  return "<Grant><Grantee><ID>" + id + "</ID><DisplayName>d</DisplayName><URI>" + uri + "</URI></Grantee><Permission>" +
         permission + "</Permission></Grant>";
}
// The owner's ID is fixed: a row grants to the owner by using the ID "owner", and to somebody else
// by using any other.
std::string aclDoc(const std::string& grants) {
  return "<AccessControlPolicy><Owner><ID>owner</ID><DisplayName>me</DisplayName></Owner><AccessControlList>" + grants +
         "</AccessControlList></AccessControlPolicy>";
}

TEST(ObjectACLTest, CannedNamesAndGrantHeaders) {
  struct row {
    const char* name;
    std::string grants;
    const char* canned;
    http::Header headers;
  };
  const row rows[] = {
      {"private", grant("owner", "", "FULL_CONTROL"), "private", {{"X-Amz-Grant-Full-Control", {"id=owner"}}}},
      {"one read grant", grant("owner", "", "READ"), "", {{"X-Amz-Grant-Read", {"id=owner"}}}},
      {"public-read", grant("owner", "", "FULL_CONTROL") + grant("", kAllUsers, "READ"), "public-read", {}},
      {"authenticated-read",
       grant("owner", "", "FULL_CONTROL") + grant("", kAuthUsers, "READ"),
       "authenticated-read",
       {}},
      {"bucket-owner-read", grant("other", "", "FULL_CONTROL") + grant("owner", "", "READ"), "bucket-owner-read", {}},
      {"public-read-write",
       grant("owner", "", "FULL_CONTROL") + grant("", kAllUsers, "READ") + grant("", kAllUsers, "WRITE"),
       "public-read-write",
       {}},
      {"three without a public write",
       grant("owner", "", "FULL_CONTROL") + grant("a", "", "READ") + grant("b", "", "WRITE"),
       "",
       {{"X-Amz-Grant-Full-Control", {"id=owner"}}, {"X-Amz-Grant-Read", {"id=a"}}, {"X-Amz-Grant-Write", {"id=b"}}}},
      {"four grants, one permission twice",
       grant("a", "", "READ") + grant("b", "", "READ") + grant("c", "", "READ_ACP") + grant("d", "", "WRITE_ACP"),
       "",
       {{"X-Amz-Grant-Read", {"id=a", "id=b"}},
        {"X-Amz-Grant-Read-Acp", {"id=c"}},
        {"X-Amz-Grant-Write-Acp", {"id=d"}}}},
      {"unknown permission skipped",
       grant("a", "", "WRITE") + grant("b", "", "OWN"),
       "",
       {{"X-Amz-Grant-Write", {"id=a"}}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pugi::xml_document doc;
    // An Error is true when it holds a failure, hence ASSERT_FALSE here, while the parsed policy
    // below is true on success.
    ASSERT_FALSE(xmlDecode(aclDoc(r.grants), doc));
    auto acl = parseAccessControlPolicy(doc);
    ASSERT_TRUE(acl);
    EXPECT_EQ(acl->Owner.ID, "owner");
    EXPECT_EQ(getCannedACL(*acl), r.canned);
    // A row with a canned name and no headers leaves the header form unchecked. The private row
    // gives both, so both are compared; a row without a canned name is compared even if its
    // headers are empty.
    if (std::string(r.canned).empty() || !r.headers.empty()) {
      EXPECT_EQ(getAmzGrantACL(*acl), r.headers);
    }
  }
}

// One object "o" (ETag etag, Body body) behind HEAD, ranged GET and ?acl.
class downloadFixture : public ::testing::Test {
 protected:
  // The handler runs while the client waits for its reply, so it takes its answers from the fields
  // below, which a test sets before it starts a download.
  downloadFixture() : server_([this](const FixtureRequest& r) { return handle(r); }) {
    client_.emplace(testing::NewFixtureClient(server_));
    // The process id and the test's name keep tests that run side by side out of each other's
    // directory; whatever an earlier run with the same name left is removed first.
    dir_ = fs::temp_directory_path() / ("fget-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~downloadFixture() override {
    // Lets go of a reply that is still stalled before the server is destroyed.
    server_.Release();
    fs::remove_all(dir_);
  }

  // Answers the ACL query first, then HEAD, and takes anything else as a GET. For a GET the
  // If-Match test comes before the range, so a replaced object gives 412 whatever range was asked
  // for.
  FixtureReply handle(const FixtureRequest& r) {
    std::lock_guard lock(mu_);
    if (r.Target.ends_with("?acl=")) return {.Body = acl_};
    FixtureReply reply{.Headers = {{"ETag", "\"" + etag_ + "\""}, {"Last-Modified", "Thu, 04 Mar 2021 05:06:07 GMT"}}};
    if (r.Method == "HEAD") {
      reply.Headers.emplace_back("Content-Length", std::to_string(body_.size()));
      etag_ = nextETag_.empty() ? etag_ : nextETag_;  // replaced right after it was examined
      return reply;
    }
    if (auto m = r.Headers.find("if-match"); m != r.Headers.end() && m->second != "\"" + etag_ + "\"") {
      return {.Status = 412, .Body = "<Error><Code>PreconditionFailed</Code></Error>"};
    }
    auto range = r.Headers.find("range");
    // Only a reply with the whole object can stall; the ranged replies further down leave
    // stallAfter_ out.
    if (range == r.Headers.end() || ranged_ == ranged::ignored) {
      reply.Body = body_;
      reply.StallAfter = stallAfter_;
      return reply;
    }
    // Skips the six characters of "bytes=" and reads the start alone: "bytes=1000-" gives 1000. An
    // end, if there were one, would be ignored.
    const size_t from = std::stoul(range->second.substr(6));
    if (from >= body_.size()) return {.Status = 416, .Body = "<Error><Code>InvalidRange</Code></Error>"};
    reply.Status = ranged_ == ranged::honoured ? 206 : 200;
    // For a start of 1000 in the 10000 byte body this is "bytes 1000-9999/10000". It is sent with
    // the status 200 variants too, so that they differ from a proper answer in the status.
    reply.Headers.emplace_back(
        "Content-Range",
        "bytes " + std::to_string(from) + "-" + std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size()));
    reply.Body = ranged_ == ranged::wholeWithContentRange ? body_ : body_.substr(from);
    return reply;
  }
  std::string target(const std::string& name = "out.bin") const { return (dir_ / name).string(); }
  std::string read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts the direct entries of dir, subdirectories included, without descending. A result of 1
  // after a download means the target stands alone, with no part file beside it.
  size_t filesIn(const fs::path& dir) const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  // The result is true on failure, so a download that should succeed is wrapped in ASSERT_FALSE.
  Error fget(const std::string& path) {
    return c().FGetObject(Context::Background(), "bkt", "o", path, GetObjectOptions{});
  }
  Client& c() { return *client_; }

  std::mutex mu_;  // guards the fields below
  std::string body_ = std::string(5000, 'x') + std::string(5000, 'y');
  std::string etag_ = "e1";
  // When set, it takes the place of etag_ once a HEAD has been answered; empty means the object
  // stays as it is.
  std::string nextETag_;
  std::string acl_;
  // How a ranged GET is answered: 206 with the range; 200 with the whole
  // object; 200 with a Content-Range and the whole object, or the range.
  enum class ranged { honoured, ignored, wholeWithContentRange, rangeWith200 };
  ranged ranged_ = ranged::honoured;
  // The number of body bytes after which a reply stalls until the server is released; -1 sends it
  // through.
  long stallAfter_ = -1;
  // Declared after the fields that handle reads, so they exist before the first request can arrive
  // and outlive the server on the way down.
  FixtureServer server_;
  std::optional<Client> client_;
  fs::path dir_;
};

TEST_F(downloadFixture, GetObjectACL) {
  acl_ = aclDoc(grant("owner", "", "FULL_CONTROL") + grant("", kAllUsers, "READ"));
  auto info = c().GetObjectACL(Context::Background(), "bkt", "o");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Owner.DisplayName, "me");
  ASSERT_EQ(info->Grant.size(), 2U);
  EXPECT_EQ(info->Grant[1].Grantee.URI, kAllUsers);
  EXPECT_EQ(info->Metadata["X-Amz-Acl"], std::vector<std::string>{"public-read"});
  // The ACL reply carries no ETag, so this value can only come from the HEAD request that follows
  // it.
  EXPECT_EQ(info->ETag, "e1");
  const auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].Target, "/bkt/o?acl=");
  EXPECT_EQ(testing::RequestHeader(seen[0], "x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(seen[1].Method, "HEAD");

  // A reply that cannot be parsed has to fail the call instead of giving an empty ACL.
  acl_ = "not xml";
  EXPECT_FALSE(c().GetObjectACL(Context::Background(), "bkt", "o"));
}

TEST_F(downloadFixture, WholeIntoMissingDirectoriesReplacingTheTarget) {
  const std::string path = target("a/b/out.bin");
  ASSERT_FALSE(fget(path)) << "first";
  EXPECT_EQ(read(path), body_);
  struct stat st {};
  // Directories made on the way to the target and the file itself are open to their owner only:
  // 0700 and 0600.
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  body_ = "replaced";
  etag_ = "e2";
  ASSERT_FALSE(fget(path));
  EXPECT_EQ(read(path), "replaced");
  EXPECT_EQ(filesIn(dir_ / "a" / "b"), 1U) << "no part file is left";
}

TEST_F(downloadFixture, ResumesFromThePartFile) {
  const std::string path = target();
  // The part file's name is derived from the target and the ETag, so the download finds these 1000
  // bytes, asks for the rest from byte 1000 and joins the 9000 that arrive to them.
  std::ofstream(partFileName(path, "e1"), std::ios::binary) << body_.substr(0, 1000);
  ASSERT_FALSE(fget(path));
  EXPECT_EQ(read(path), body_);
  const auto seen = server_.Seen();
  EXPECT_EQ(testing::RequestHeader(seen.back(), "range"), "bytes=1000-");
  // If-Match ties the rest to the version that the part file began with; without it, bytes of two
  // versions could be joined.
  EXPECT_EQ(testing::RequestHeader(seen.back(), "if-match"), "\"e1\"");
  EXPECT_EQ(filesIn(dir_), 1U);
}

TEST_F(downloadFixture, FailuresLeaveNoPartFile) {
  const std::string path = target();
  const std::string part = partFileName(path, "e1");
  // A part file that holds the whole object: the provider refuses the range.
  std::ofstream(part, std::ios::binary) << body_;
  // With 10000 bytes on disk the client asks for "bytes=10000-", which starts past the last byte,
  // 9999, and gets 416.
  EXPECT_EQ(ToErrorResponse(fget(path)).Code, "InvalidRange");
  EXPECT_FALSE(fs::exists(part));

  // A provider that does not answer the range with 206 would have the
  // whole object appended, or be trusted on a reply other than asked for.
  for (ranged answer : {ranged::ignored, ranged::wholeWithContentRange, ranged::rangeWith200}) {
    // Written anew in each round, because the failure before it has removed the part file.
    std::ofstream(part, std::ios::binary) << body_.substr(0, 1000);
    ranged_ = answer;
    const Error err = fget(path);
    EXPECT_NE(err.Message().find("does not start at byte 1000"), std::string::npos)
        << static_cast<int>(answer) << ": " << err.Message();
    EXPECT_FALSE(fs::exists(part)) << static_cast<int>(answer);
    EXPECT_FALSE(fs::exists(path)) << static_cast<int>(answer);
  }
  ranged_ = ranged::honoured;

  // Replaced between examination and download.
  nextETag_ = "e2";
  // HEAD answers with e1 and then switches the object to e2, so the GET that asks for e1 gets 412.
  EXPECT_EQ(ToErrorResponse(fget(path)).Code, "PreconditionFailed");
  EXPECT_EQ(filesIn(dir_), 0U);
  nextETag_.clear();
  etag_ = "e1";

  // Cut midway.
  stallAfter_ = 4000;
  // The download blocks this thread after 4000 of 10000 bytes, so the release that cuts it has to
  // come from another. No part file is left by now, which makes the GET a whole one, the kind that
  // can stall.
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server_.Release();
  });
  EXPECT_TRUE(fget(path));
  release.join();
  EXPECT_EQ(filesIn(dir_), 0U);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(downloadFixture, TargetChecksAndETagCharacters) {
  EXPECT_EQ(ToErrorResponse(fget(dir_.string())).Message, "fileName is a directory.");
  // The directory is refused before anything is sent.
  EXPECT_EQ(server_.Requests(), 0);

  etag_ = "a/b\\c:d";
  const std::string path = target();
  // The slash, the backslash and the colon each become an underscore; a slash left in place would
  // turn the name into a path through another directory.
  EXPECT_EQ(partFileName(path, etag_), path + "a_b_c_d.part.dezod");
  ASSERT_FALSE(fget(path));
  EXPECT_EQ(read(path), body_);
  EXPECT_EQ(filesIn(dir_), 1U);
}

TEST_F(downloadFixture, SecondDownloadToALockedTargetFailsAtOnce) {
  const std::string path = target();
  stallAfter_ = 4000;
  std::atomic<bool> firstFailed{false};
  // The first download sends HEAD and GET, then hangs in the stalled body with its part file
  // locked; the loop below waits for the second of these requests.
  std::thread first([&] { firstFailed = static_cast<bool>(fget(path)); });
  while (server_.Requests() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Leaves handle time to take the stall of 4000 for the first download before it is cleared.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mu_);
    // Were the second download not refused, it would stall as well, and this thread, which
    // releases the server only afterwards, would hang.
    stallAfter_ = -1;
  }
  const Error second = fget(path);
  EXPECT_NE(second.Message().find("another download to this file is running"), std::string::npos) << second.Message();
  // Released only after the second attempt has returned, since that attempt must meet a lock that
  // is still held.
  server_.Release();
  first.join();
  EXPECT_TRUE(firstFailed) << "the first was cut";
  EXPECT_EQ(filesIn(dir_), 0U);
}

TEST(PartFileTest, LockTakenAfterTheRenameIsRefused) {
  // One side finishes downloads (write, rename to the target) while the
  // other opens the same part file: a lock won on the renamed file would
  // hold the target, see its bytes and remove the next part file's name.
  const fs::path dir = fs::path(::testing::TempDir()) / "part-race";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string target = (dir / "t").string();
  const std::string part = partFileName(target, "e");
  std::atomic<bool> stop{false};
  std::thread finisher([&] {
    while (!stop) {
      auto p = partFile::Open(part);
      // Opening fails while the other side holds the part file, so the round is simply tried
      // again.
      if (!p) continue;
      (void)(*p)->Write(std::string_view("A"));
      (void)(*p)->RenameAndClose(target);
    }
  });
  // Only the finisher writes, and it renames straight afterwards, so a part file opened here
  // should be empty. A size above 0 means that the open ended up on a file already written by the
  // finisher.
  int wrong = 0;
  // The window between open and lock is narrow, hence the many rounds; the first wrong one ends
  // the loop.
  for (int i = 0; i < 50000 && wrong == 0; ++i) {
    auto p = partFile::Open(part);
    if (!p) continue;
    auto size = (*p)->Size();
    if (size && *size > 0) ++wrong;
  }
  // Set before the join, as the finisher loops until it sees it.
  stop = true;
  finisher.join();
  EXPECT_EQ(wrong, 0) << "a lock was taken on a part file that had become the target";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace s3client
