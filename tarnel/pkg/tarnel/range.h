// Byte ranges of an object's data and of its shards, and one shard stream.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/io.h"

namespace tarnel {

// A range of the object's data; End is exclusive. Prints as "{5 3}".
struct Range {
  int64_t Start = 0;
  int64_t End = 0;

  std::string String() const { return fmt::format("{{{} {}}}", Start, End); }
  friend bool operator==(const Range&, const Range&) = default;
};

// A range inside one shard; End is exclusive.
struct ShardRange {
  int64_t Index = 0;
  int64_t Start = 0;
  int64_t End = 0;

  friend bool operator==(const ShardRange&, const ShardRange&) = default;
};

// One shard stream: the coder's shard index and the bytes. The reader is
// shared so that a reconstruction can close it from another thread to end
// a blocked read.
struct Shard {
  int64_t Index = 0;
  std::shared_ptr<vorerero::io::ReadCloser> Reader;
};

}  // namespace tarnel

template <>
struct fmt::formatter<tarnel::Range> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tarnel::Range& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(r.String(), ctx);
  }
};
