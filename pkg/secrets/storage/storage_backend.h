// StorageBackend: where a secrets storage keeps its values: five
// path-addressed operations over opaque bytes. Paths are "/"-separated,
// without a leading "/".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::secrets {

// Thread safety: implementations are called from any thread at once.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // Removes the value at path; a path with no value is no error.
  virtual Error Delete(const Context& ctx, const std::string& path) = 0;
  // The names directly under prefix + "/", in no fixed order; an entry
  // with deeper levels is listed once, as its next element and "/".
  virtual Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) = 0;
  // The value at path; nullopt (and no error) when it holds none.
  virtual Result<std::optional<std::string>> Read(const Context& ctx, const std::string& path) = 0;
  // Releases what the backend holds; called when the registry drops it.
  virtual Error Teardown() = 0;
  // Creates or replaces the value at path.
  virtual Error Write(const Context& ctx, const std::string& path, const std::string& value) = 0;
};

}  // namespace vorerero::secrets
