/*
 * Checks the /proc readers against the live process and, for connections, also against a made-up
 * tree whose right count is known. Live figures vary from run to run, so they are held to bounds
 * or compared before and after an action.
 */
#include "pkg/sys/proc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace vorerero::sys {
namespace {

TEST(Proc, CountersGrowWithUse) {
  auto before = ProcessCPUTime();
  ASSERT_TRUE(before) << before.error().Message();
  auto rss = ProcessResidentBytes();
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 0u);
  // Volatile keeps the compiler from removing the loop, which has to burn enough CPU time to move
  // the tick-based counter.
  volatile uint64_t x = 0;
  for (uint64_t i = 0; i < 400000000; ++i) x = x + i;
  auto after = ProcessCPUTime();
  ASSERT_TRUE(after);
  EXPECT_GT(*after, *before);
}

TEST(Proc, ConnectionsCountOnlyTheProcessOwnSockets) {
  // A /proc/<pid> tree: descriptors 3 and 4 are sockets 111 and 222, 5 a
  // file; the tables list the namespace's sockets, 333 being another
  // process's.
  std::string root = ::testing::TempDir() + "/proc_conn_" + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/fd");
  std::filesystem::create_directories(root + "/net");
  // The links dangle, which does no harm: the reader takes only their text and never follows them.
  std::filesystem::create_symlink("socket:[111]", root + "/fd/3");
  std::filesystem::create_symlink("socket:[222]", root + "/fd/4");
  std::filesystem::create_symlink("/etc/hostname", root + "/fd/5");
  // Writes a table in the kernel's layout: a header line, then one row per inode with the inode as
  // the tenth field.
  auto table = [&](const std::string& name, const std::vector<std::string>& inodes) {
    std::ofstream out(root + "/net/" + name);
    out << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    for (const auto& inode : inodes) {
      out << "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 " << inode
          << " 1 0000000000000000 100 0 0 10 0\n";
    }
  };
  table("tcp", {"111", "333"});
  table("tcp6", {"0"});
  table("udp", {"222"});
  // udp6 missing: read as empty.
  auto n = ProcessConnections(root);
  ASSERT_TRUE(n) << n.error().Message();
  // 111 in tcp and 222 in udp match descriptors; 333 has none and the row with inode 0 is skipped.
  EXPECT_EQ(*n, 2u);
  std::filesystem::remove_all(root);

  // The live process: a listening socket of its own counts.
  auto before = ProcessConnections();
  ASSERT_TRUE(before);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto after = ProcessConnections();
  ::close(fd);
  ASSERT_TRUE(after);
  // Holds only while nothing else in the process opens or closes a listed socket between the two
  // counts.
  EXPECT_EQ(*after, *before + 1);
}

TEST(Proc, ProcessFigures) {
  // A failed read of the virtual size becomes 0 and fails the comparison.
  EXPECT_GT(ProcessVirtualBytes().value_or(0), ProcessResidentBytes().value_or(0) / 2);
  EXPECT_GT(MachineMemoryBytes().value_or(0), 0u);
  EXPECT_GE(ProcessThreads().value_or(0), 1u);
  // Standard input, output and error make three.
  EXPECT_GE(ProcessOpenFDs().value_or(0), 3u);
  auto start = ProcessStartTime();
  ASSERT_TRUE(start);
  EXPECT_LE(*start, std::chrono::system_clock::now());
  // Catches a start time computed near the epoch, and assumes that the test process is younger
  // than a year.
  EXPECT_GT(*start, std::chrono::system_clock::now() - std::chrono::hours(24 * 365));
}

}  // namespace
}  // namespace vorerero::sys
