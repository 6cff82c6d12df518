#include "cmd/logger/background_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/console/console.h"

namespace vorerero::logger {
namespace {

namespace fs = std::filesystem;

class BackgroundWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("background_writer_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    fs::remove(path_);
  }
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  fs::path path_;
  int fd_ = -1;
};

std::string line(int thread, int i) { return fmt::format("t{} {}\n", thread, i); }

// Every line arrives whole, and each thread's lines in the order it wrote
// them (a connection's lines are written by its requests in turn).
TEST_F(BackgroundWriterTest, LinesOfManyThreadsArriveWholeAndInTheirOrder) {
  constexpr int kThreads = 8, kLines = 5000;
  BackgroundWriter w(fd_);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) w.Write(line(t, i));
    });
  }
  for (auto& t : threads) t.join();
  w.Flush();
  auto got = lines();
  ASSERT_EQ(got.size(), size_t{kThreads} * kLines);
  std::map<int, int> next;
  for (const auto& l : got) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "t%d %d", &t, &i), 2) << l;
    EXPECT_EQ(i, next[t]++) << l;
  }
}

// What is still buffered goes out when the writer ends, and Flush or
// FlushBackgroundWriters returns only once earlier lines are in the file.
TEST_F(BackgroundWriterTest, NothingIsLostAtFlushOrEnd) {
  {
    BackgroundWriter w(fd_);
    for (int i = 0; i < 1000; ++i) w.Write(line(0, i));
    w.Flush();
    EXPECT_EQ(lines().size(), 1000u);
    w.Write(line(0, 1000));
    FlushBackgroundWriters();
    EXPECT_EQ(lines().size(), 1001u);
    for (int i = 1001; i < 20000; ++i) w.Write(line(0, i));
  }
  EXPECT_EQ(lines().size(), 20000u);
}

// A console message after log lines (the notice before an exit, a fatal
// error) comes after them on the stream they share.
TEST_F(BackgroundWriterTest, ConsoleMessagesComeAfterEarlierLines) {
  std::FILE* f = std::fopen(path_.c_str(), "a");
  ASSERT_NE(f, nullptr);
  {
    BackgroundWriter w(fd_);
    for (int i = 0; i < 20000; ++i) w.Write(line(0, i));
    console::SetStreamsForTest(f, false, f, false);
    console::consolePrint("Print", true, "console\n");
    console::SetStreamsForTest(stdout, false, stderr, false);
  }
  std::fclose(f);
  auto got = lines();
  ASSERT_EQ(got.size(), 20001u);
  EXPECT_EQ(got.back(), "console");
}

// A process that ends through std::exit right after logging (the server's
// fatal paths) still has every line in its file. The child is forked, so it
// writes to this test's descriptor.
TEST_F(BackgroundWriterTest, LinesWrittenBeforeExitArrive) {
  EXPECT_EXIT(
      {
        auto* w = new BackgroundWriter(fd_);  // never destroyed, as a logger a thread still holds
        for (int i = 0; i < 20000; ++i) w->Write(line(0, i));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(lines().size(), 20000u);
}

// An uncaught exception ends the process through std::terminate, which
// runs no exit handlers: the lines before it still arrive.
TEST_F(BackgroundWriterTest, LinesWrittenBeforeTerminateArrive) {
  EXPECT_DEATH(
      {
        auto* w = new BackgroundWriter(fd_);
        for (int i = 0; i < 20000; ++i) w->Write(line(0, i));
        std::terminate();
      },
      "");
  EXPECT_EQ(lines().size(), 20000u);
}

}  // namespace
}  // namespace vorerero::logger
