/*
 * Exercises the file locks on real files: refusal, waiting, reference counting, unlinked files and
 * a second process. Each test gets its own directory holding one small file, made before it and
 * deleted after it. Closing or destroying a handle releases its lock, and the tests step from one
 * lock state to the next that way. Threads are joined before their results are read.
 */
#include "pkg/lock/locked_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/lock/path_error.h"

namespace vorerero::lock {
namespace {

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side apart; whatever an earlier run
    // left under the same name is removed before the file is written.
    dir_ = std::filesystem::temp_directory_path() / ("lock_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "f").string();
    std::ofstream(path_) << "content";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(LockTest, TryLockConflicts) {
  struct Case {
    int holderFlag;  // O_RDONLY holds shared, O_RDWR exclusive
    int tryFlag;
    bool locked;
  };
  const Case cases[] = {
      {O_RDONLY, O_RDWR, true},    {O_RDWR, O_RDWR, true},     {O_RDWR, O_RDONLY, true},
      {O_RDONLY, O_RDONLY, false}, {O_RDONLY, O_WRONLY, true},
  };
  for (const Case& c : cases) {
    auto holder = LockedOpenFile(path_, c.holderFlag, 0666);
    ASSERT_TRUE(holder) << holder.error().Message();
    // Declared after the holder in the same iteration, so both are gone before the next row and no
    // row sees another's locks.
    auto got = TryLockedOpenFile(path_, c.tryFlag, 0666);
    if (c.locked) {
      ASSERT_FALSE(got) << c.holderFlag << " " << c.tryFlag;
      EXPECT_EQ(got.error(), ErrAlreadyLocked);
    } else {
      EXPECT_TRUE(got) << c.holderFlag << " " << c.tryFlag;
    }
  }
  // Every lock above was released with its handle.
  EXPECT_TRUE(TryLockedOpenFile(path_, O_RDWR, 0666));
}

TEST_F(LockTest, ExclusiveWaitsForEverySharedHolder) {
  auto r1 = LockedOpenFile(path_, O_RDONLY, 0666);
  auto r2 = LockedOpenFile(path_, O_RDONLY, 0666);
  ASSERT_TRUE(r1 && r2);
  std::mutex mu;
  std::vector<std::string> events;
  auto record = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  std::thread writer([&] {
    auto w = LockedOpenFile(path_, O_RDWR, 0666);
    record(w ? "granted" : w.error().Message());
  });
  // Give the writer time to block; the order below holds however it runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  record("close 1");
  ASSERT_FALSE(r1->Close());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Recorded before the close, not after: once the second reader lets go the writer may run at
  // once, and "granted" could then come ahead of this entry.
  record("close 2");
  ASSERT_FALSE(r2->Close());
  writer.join();
  EXPECT_EQ(events, (std::vector<std::string>{"close 1", "close 2", "granted"}));
}

TEST_F(LockTest, UnsupportedFlagSets) {
  for (int flag : {4, O_RDWR | O_TRUNC, O_RDWR | O_CREAT | O_EXCL, O_WRONLY | O_APPEND}) {
    auto f = Open(path_, flag, 0666);
    ASSERT_FALSE(f) << flag;
    EXPECT_EQ(f.error().Message(), fmt::format("Unsupported flag ({})", flag));
  }
}

TEST_F(LockTest, OpenRefusesEmptyAndNULPaths) {
  auto empty = Open("", O_RDONLY, 0);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(IsNotExist(empty.error()));
  // "dir/f\0/../../x" must not silently become "dir/f".
  auto nul = Open(path_ + std::string("\0/../../x", 9), O_RDONLY, 0);
  ASSERT_FALSE(nul);
  EXPECT_EQ(ErrnoOf(nul.error()), EINVAL);
}

TEST_F(LockTest, CreateKeepsExistingContent) {
  auto f = LockedOpenFile(path_, O_RDWR | O_CREAT, 0666);
  ASSERT_TRUE(f);
  auto st = f->Stat();
  ASSERT_TRUE(st);
  // SetUp wrote "content", 7 bytes; a truncating open would give 0.
  EXPECT_EQ(st->st_size, 7);
}

TEST_F(LockTest, DirectoryIsRefused) {
  auto f = LockedOpenFile(dir_.string(), O_RDONLY, 0);
  ASSERT_FALSE(f);
  EXPECT_TRUE(IsDir(f.error()));
}

// Two closes are needed after one IncLockRef: the first leaves the file open and locked, the
// second releases it, and further ones report ErrInvalid.
TEST_F(LockTest, RLockedFileCounts) {
  auto r = RLockedOpenFile(path_);
  ASSERT_TRUE(r);
  (*r)->IncLockRef();
  EXPECT_FALSE((*r)->Close());
  EXPECT_FALSE((*r)->IsClosed());
  // Still held shared: an exclusive lock is refused.
  EXPECT_EQ(TryLockedOpenFile(path_, O_RDWR, 0).error(), ErrAlreadyLocked);
  EXPECT_FALSE((*r)->Close());
  EXPECT_TRUE((*r)->IsClosed());
  EXPECT_EQ((*r)->Close(), ErrInvalid);
  EXPECT_EQ((*r)->Close(), ErrInvalid);
  EXPECT_TRUE(TryLockedOpenFile(path_, O_RDWR, 0));
}

// A waiter whose file was removed (or replaced) by the holder must not be
// granted a lock on the dead inode.
TEST_F(LockTest, WaiterFollowsTheNameNotTheDeadFile) {
  for (int flag : {O_RDWR | O_CREAT, O_RDWR}) {
    // Starts each round with a three-byte file at the path, so the size of 0 checked below can
    // only be that of a newly created one.
    std::ofstream(path_) << "old";
    auto holder = LockedOpenFile(path_, O_RDWR, 0666);
    ASSERT_TRUE(holder);
    Result<LockedFile> got = Unexpected(Error());
    std::thread waiter([&] { got = LockedOpenFile(path_, flag, 0666); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The name goes while the lock is still held, so a waiter already blocked on the old file has
    // to notice that the path no longer leads to it.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    ASSERT_FALSE(holder->Close());
    waiter.join();
    if (flag & O_CREAT) {
      ASSERT_TRUE(got) << got.error().Message();
      struct stat pst {};
      ASSERT_EQ(::stat(path_.c_str(), &pst), 0);
      EXPECT_EQ(got->Stat()->st_ino, pst.st_ino);
      EXPECT_EQ(pst.st_size, 0);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(IsNotExist(got.error()));
    }
  }
}

TEST_F(LockTest, LocksConflictAcrossProcesses) {
  auto holder = LockedOpenFile(path_, O_RDONLY, 0666);
  ASSERT_TRUE(holder);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it doesn't return into the test framework, where TearDown
  // would delete the directory the parent still uses. Its verdict travels in the exit status.
  if (pid == 0) {
    // 0: exclusive refused and shared granted, as expected.
    auto ex = TryLockedOpenFile(path_, O_RDWR, 0);
    auto sh = TryLockedOpenFile(path_, O_RDONLY, 0);
    ::_exit(!ex && ex.error() == ErrAlreadyLocked && sh ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vorerero::lock
