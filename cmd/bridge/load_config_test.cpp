/*
 * Runs loadVorereroConfig on property files written to a temporary directory, first for refusals
 * that need no database, then against a test database. VORERERO_DSN belongs to the whole process
 * and overrides the file, so the fixture clears it before and after each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cmd/bridge/bridge_config.h"
#include "tests/pgtest/pgtest.h"

namespace vorerero::bridge {
namespace {

namespace fs = std::filesystem;

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("bridge_load_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::unsetenv("VORERERO_DSN");
  }
  void TearDown() override {
    ::unsetenv("VORERERO_DSN");
    fs::remove_all(dir_);
  }
  // An empty dsn leaves the key out of the file altogether.
  std::string write(const std::string& dsn) {
    fs::path p = dir_ / "vorerero.properties";
    std::ofstream(p) << (dsn.empty() ? "" : "dsn = " + dsn + "\n")
                     << "cache.remotes = 127.0.0.1:9\ncache.dataShards = 1\ncache.parityShards = 0\n"
                        "cache.performanceProfile = x\ncache.obfuscateShards = off\n";
    return p;
  }
  fs::path dir_;
};

TEST_F(LoadConfigTest, RefusalsBeforeTheDatabase) {
  auto dirPath = loadVorereroConfig(Context::Background(), dir_.string());
  ASSERT_FALSE(dirPath);
  EXPECT_EQ(dirPath.error().Message(), "configuration file not found - " + dir_.string());

  ::setenv("VORERERO_DSN", "postgres://127.0.0.1:1/x", 1);
  // The file is decoded before the environment is consulted, so the variable cannot stand in for a
  // missing key.
  auto noDSN = loadVorereroConfig(Context::Background(), write(""));
  ASSERT_FALSE(noDSN);
  EXPECT_EQ(noDSN.error().Message(), "missing required key dsn");
}

TEST_F(LoadConfigTest, ConnectsAndMigrates) {
  pgtest::TestDatabase db("bridge_load");
  PGTEST_REQUIRE(db);
  // The file's dsn fails; the environment's replaces it.
  std::string path = write("postgres://127.0.0.1:1/nowhere");
  ::setenv("VORERERO_DSN", db.URL().c_str(), 1);
  auto b = loadVorereroConfig(Context::Background(), path);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ((*b)->DSN(), db.URL());
  auto s3 = (*b)->Storage().S3ApiEnabled(Context::Background());
  EXPECT_TRUE(s3) << s3.error().Message();

  ::setenv("VORERERO_DSN", "", 1);
  // An empty variable counts as unset, so the file's unreachable dsn applies again.
  auto bad = loadVorereroConfig(Context::Background(), path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to connect to database: ")) << bad.error().Message();
}

}  // namespace
}  // namespace vorerero::bridge
