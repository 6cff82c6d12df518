// Where the manager keeps its account key and each name's key and chain.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::acme {

// "acme: certificate cache miss": Get of an entry never stored.
extern const Error ErrCacheMiss;

// Thread safety: any thread.
class Cache {
 public:
  virtual ~Cache() = default;
  // ErrCacheMiss when the entry does not exist; other errors as they come.
  virtual Result<std::string> Get(const Context& ctx, const std::string& name) = 0;
  virtual Error Put(const Context& ctx, const std::string& name, const std::string& data) = 0;
  virtual Error Delete(const Context& ctx, const std::string& name) = 0;
};

}  // namespace vorerero::acme
