// The client's TLS material, loaded from PEM files.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "tarnel/pkg/cache/cache_node.h"

namespace tarnel::cache::detail {

struct LoadedTls {
  TlsMaterial material;
  std::string fingerprint;  // SHA-256 of the client certificate (DER)
};

// Loads the client certificate and its key (they must match) and the CA
// file. Every usable certificate of the CA file becomes a trusted root; a
// file without any trusts nothing, so that no node can be verified, rather
// than falling back to the system's roots.
vorerero::Result<LoadedTls> loadTls(const std::string& certFile, const std::string& keyFile, const std::string& caFile);

}  // namespace tarnel::cache::detail
