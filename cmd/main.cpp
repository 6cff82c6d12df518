// The vorerero executable.
#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>

#include "cmd/logger/logger.h"
#include "pkg/pdb/connect.h"
#include "pkg/pdb/migrate/runner.h"

namespace {

// What exists of the server so far: open and migrate the database named by
// VORERERO_DSN.
int Serve() {
  using namespace vorerero;
  const char* dsn = std::getenv("VORERERO_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    fmt::print(stderr, "vorerero: set VORERERO_DSN to the database to use\n");
    return 1;
  }
  const bool debug = pdb::QueryLogEnabled();
  if (debug) spdlog::set_level(spdlog::level::debug);
  Context ctx = Context::Background();
  auto db = pdb::Connect(ctx, dsn, logger::Default(), debug);
  if (!db) {
    logger::Error("cannot open the database", {{"error", db.error().Message()}});
    return 1;
  }
  auto version = pdb::migrate::CurrentVersion(ctx, db->Main());
  fmt::print("vorerero {}: database ready at schema version {}; the S3 server is not built yet.\n",
             VORERERO_VERSION, version ? *version : -1);
  db->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vorerero: an S3-compatible object-storage server"};
  app.require_subcommand(0, 1);
  bool show_version = false;
  app.add_flag("--version", show_version, "print the version");
  auto* version = app.add_subcommand("version", "print the version");
  CLI11_PARSE(app, argc, argv);
  if (show_version || version->parsed()) {
    fmt::print("vorerero version {}\n", VORERERO_VERSION);
    return 0;
  }
  return Serve();
}
