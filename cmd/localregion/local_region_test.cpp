/*
 * Drives ensureLocalRegion against a test database and a temporary directory, starting from a
 * state in which only the backend has been stored. The facade is opened from a properties file
 * written on the spot, published as the global bridge, and its secrets storage is registered
 * before the backend is added.
 */
#include "cmd/localregion/local_region.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/bridge/global_bridge.h"
#include "cmd/startup/open_configuration.h"
#include "pkg/conf/backend.h"
#include "tests/pgtest/pgtest.h"

namespace vorerero::localregion {
namespace {

namespace fs = std::filesystem;

// A first run stopped after the backend was added but before it was
// activated leaves an embryonic region; the next run finishes it.
TEST(LocalRegionTest, ARunStoppedBeforeTheBackendWasActivatedIsFinishedByTheNext) {
  pgtest::TestDatabase db("localregion");
  PGTEST_REQUIRE(db);
  // The process id keeps the directories of test processes running at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("localregion_" + std::to_string(::getpid()));
  fs::create_directories(dir / "region");
  const fs::path props = dir / "vorerero.properties";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before openConfiguration reads it.
  std::ofstream(props) << "dsn = " << db.URL() << "\n"
                       << "cache.remotes = 127.0.0.1:9\ncache.dataShards = 1\ncache.parityShards = 0\n"
                          "cache.performanceProfile = default\ncache.obfuscateShards = off\n"
                          "secrets.postgres.masterPassphrase = local-region-test\n";
  const Context ctx = Context::Background();
  auto opened = startup::openConfiguration(ctx, props.string());
  ASSERT_TRUE(opened) << opened.error().Message();
  bridge::setGlobalBridge(opened->facade);
  ASSERT_FALSE(secrets::AddStorage(*opened->secrets));

  const LocalRegion want{.root = (dir / "region").string(), .region = "local", .bucket = "default"};
  conf::Backend b = conf::NewBackend("local", "file://" + want.root, "fs", {{"local", "local"}});
  ASSERT_FALSE(opened->facade->Storage().AddBackend(ctx, b));

  // Run 0 has to finish the half-made region; run 1 meets a complete one and must succeed with the
  // same outcome.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Error err = ensureLocalRegion(ctx, *opened->facade, *opened->secrets, want);
    ASSERT_FALSE(err) << err.Message();
    auto region = opened->facade->GetVirtualRegionByName(ctx, "local");
    ASSERT_TRUE(region) << region.error().Message();
    EXPECT_EQ(region->State, "active");
    auto bucket = opened->facade->GetBucket(ctx, "default");
    ASSERT_TRUE(bucket) << bucket.error().Message();
  }
  bridge::setGlobalBridge(nullptr);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorerero::localregion
