// A bucket's lifecycle rules as the configuration facade stores them. The
// rules and their PostgreSQL table arrive with the lifecycle tasks; until
// then the rules are kept in memory.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/uuid.h"

namespace vorerero::lifecycle {

// The rules, as the client sent them.
struct Config {
  std::string XML;
  friend bool operator==(const Config&, const Config&) = default;
};

// "lifecycle configuration not found"
extern const Error ErrNoLifecycle;

// Thread safety: any thread.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<Config> GetBucketLifecycleConfiguration(const Context& ctx, const UUID& bucket) = 0;
  virtual Error SetBucketLifecycleConfiguration(const Context& ctx, const UUID& bucket, const Config& c) = 0;
  virtual Error DeleteBucketLifecycleConfiguration(const Context& ctx, const UUID& bucket) = 0;
};

std::shared_ptr<Store> NewMemoryStore();

}  // namespace vorerero::lifecycle
