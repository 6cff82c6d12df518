// The configuration facade and the default secrets storage of a server's
// properties file, opened as the server opens them, for the seeding tools
// of the end-to-end tests.
#pragma once

#include <cstdio>
#include <memory>

#include "cmd/startup/open_configuration.h"

namespace vorerero::e2eseed {

using Opened = startup::OpenedConfiguration;

// Prints what failed and gives nothing when either cannot be opened.
inline std::unique_ptr<Opened> open(const Context& ctx, const char* props) {
  auto opened = startup::openConfiguration(ctx, props);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().Message().c_str());
    return nullptr;
  }
  return std::make_unique<Opened>(std::move(*opened));
}

}  // namespace vorerero::e2eseed
