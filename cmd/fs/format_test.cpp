/*
 * Starts the store's format.json handling on a temporary root and checks the file it leaves or the
 * error it returns. The tests put a starting file in place, or none, call init() and then read the
 * file back as text, so key order and spacing count as well as values. Accepted files come back as
 * version 1 with FS version 2 and a parseable id, while refused ones must stay byte for byte as
 * they were. The last test runs init() on a second thread against a held lock.
 */
#include "cmd/fs/format.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include "cmd/fs/testing/store_fixture.h"
#include "cmd/runtime/tables.h"
#include "pkg/base/uuid.h"

namespace vorerero::cmd::fs {
namespace {

class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing::uniqueTempDir("format"); }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path formatPath() const { return root_ / ".vorerero.sys/format.json"; }
  Result<std::shared_ptr<lock::RLockedFile>> init() {
    // This also makes the parent directory of format.json, which a test may just have removed
    // along with the root.
    std::filesystem::create_directories(root_ / ".vorerero.sys/multipart");
    return initFormatFS(Context::Background(), root_.string());
  }
  // The searched text `"id":"` is 6 characters long, so at + 6 is where the value begins, and 36
  // is the length of a UUID in text form. A file without the key gives an empty string.
  static std::string idOf(const std::string& format) {
    size_t at = format.find("\"id\":\"");
    return at == std::string::npos ? "" : format.substr(at + 6, 36);
  }
  std::filesystem::path root_;
};

TEST_F(FormatTest, NewAndEmptyFilesBecomeCurrent) {
  for (bool emptyFirst : {false, true}) {
    // Removing the whole root makes the first round start with no format.json and keeps the second
    // from seeing the first one's file.
    std::filesystem::remove_all(root_);
    if (emptyFirst) testing::writeFile(formatPath(), "");
    auto f = init();
    ASSERT_TRUE(f) << f.error().Message();
    const std::string text = testing::readFile(formatPath());
    EXPECT_TRUE(UUID::Parse(idOf(text))) << text;
    EXPECT_EQ(text, "{\"version\":\"1\",\"format\":\"fs\",\"id\":\"" + idOf(text) + "\",\"fs\":{\"version\":\"2\"}}");
    EXPECT_TRUE(std::filesystem::is_empty(root_ / ".vorerero.sys/multipart"));
    ASSERT_FALSE((*f)->Close());
  }
}

TEST_F(FormatTest, LayoutOneIsMigratedAndKeepsItsID) {
  const std::string id = "4b7c2e8a-0b4e-4c0e-9d55-3a2f1e0c9b11";
  testing::writeFile(formatPath(), R"({"version":"1","format":"fs","id":")" + id + R"(","fs":{"version":"1"}})");
  // This leftover upload gives the migration something to clear; without it the emptiness check
  // below would prove nothing.
  testing::writeFile(root_ / ".vorerero.sys/multipart/b/o/uploads.json", "{}");
  auto f = init();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(idOf(testing::readFile(formatPath())), id);
  EXPECT_TRUE(std::filesystem::is_empty(root_ / ".vorerero.sys/multipart"));
}

TEST_F(FormatTest, MissingIDIsAddedAndTheSectionKept) {
  testing::writeFile(formatPath(), R"({"version":"1","format":"fs","id":"","fs":{"version":"2","z":1,"a":2}})");
  auto f = init();
  ASSERT_TRUE(f) << f.error().Message();
  const std::string text = testing::readFile(formatPath());
  EXPECT_TRUE(UUID::Parse(idOf(text)));
  // The input lists version, z, a and the expected text a, version, z: unknown keys survive the
  // rewrite, and the section comes out in key order.
  EXPECT_TRUE(text.ends_with(R"("fs":{"a":2,"version":"2","z":1}})")) << text;
}

TEST_F(FormatTest, ForeignFilesAreRefusedUnchanged) {
  const struct {
    std::string content;
    std::string message;
  } cases[] = {
      {R"({"version":"1","format":"xl","id":"x","fs":{"version":"2"}})",
       "format.json file: expected format-type: fs, found: xl"},
      {R"({"version":"2","format":"fs","id":"x","fs":{"version":"2"}})", "format.Version expected: 1, got: 2"},
      {R"({"version":"1","format":"fs","id":"x","fs":{"version":"3"}})",
       "format.json file: expected FS version: 2, found FS version: 3"},
  };
  for (const auto& c : cases) {
    testing::writeFile(formatPath(), c.content);
    auto f = init();
    ASSERT_FALSE(f) << c.content;
    EXPECT_EQ(f.error().Message(), c.message);
    EXPECT_EQ(testing::readFile(formatPath()), c.content);
  }
  // The last case's file, with FS version 3, is still in place, so this call is refused too. The
  // uiErr is looked up inside the returned error and carries the text meant for the user.
  auto tooRecent = init();
  const uiErr* ui = errors::As<uiErr>(tooRecent.error());
  ASSERT_NE(ui, nullptr);
  EXPECT_EQ(ui->msg, "Backend version seems to be too recent");
  EXPECT_EQ(ui->action, "Please update to the latest Vorerero version");
}

// While another holder keeps the exclusive lock, start-up waits for it and
// goes on once it is released.
TEST_F(FormatTest, InitWaitsForAnExclusiveHolder) {
  testing::writeFile(formatPath(), "");
  auto holder = lock::LockedOpenFile(formatPath().string(), O_RDWR, 0);
  ASSERT_TRUE(holder);
  // Starts out as an error, so the final check passes just when the thread has stored a success.
  Result<std::shared_ptr<lock::RLockedFile>> got = Unexpected(Error());
  std::thread starter([&] { got = init(); });
  // Gives the thread time to reach the lock while holder still has it.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_FALSE(holder->Close());
  // The join must come before got is read, since the thread writes it without a lock.
  starter.join();
  ASSERT_TRUE(got) << got.error().Message();
}

}  // namespace
}  // namespace vorerero::cmd::fs
