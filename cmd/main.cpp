// The vorerero executable.
#include <CLI/CLI.hpp>
#include <fmt/core.h>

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
  fmt::print("vorerero {}: the S3 server is not built yet; nothing to serve.\n", VORERERO_VERSION);
  return 0;
}
