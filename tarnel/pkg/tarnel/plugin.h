// Plugin: the configured factory of coder plugins (k, m and the code's own
// settings).
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/base/error.h"
#include "tarnel/pkg/tarnel/coder_plugin.h"

namespace tarnel {

// Thread safety: immutable; any number of threads may make coders at once.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // A coder plugin with the plugin's fixed payload size. With discardData
  // the data shards are not stored and M counts the enlarged parity set.
  virtual vorerero::Result<std::shared_ptr<CoderPlugin>> Coder(bool discardData) const = 0;
  // A coder plugin sized for an object of `size` bytes.
  virtual vorerero::Result<std::shared_ptr<CoderPlugin>> CoderWithSize(int64_t size, bool discardData) const = 0;
  // The configured numbers of data and parity shards.
  virtual int64_t K() const = 0;
  virtual int64_t M() const = 0;
};

}  // namespace tarnel
