// Reads shard streams concurrently, as the encoder requires of its
// consumers, and keeps what each delivered.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "pkg/base/io.h"
#include "tarnel/pkg/tarnel/range.h"

namespace tarnel::testing {

struct ShardOutput {
  std::string data;
  vorerero::Error err;  // none for a clean end
};

inline ShardOutput readToEnd(vorerero::io::Reader& r, size_t bufSize) {
  ShardOutput out;
  std::string buf(bufSize, '\0');
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.data.append(buf.data(), *n);
  }
}

inline std::vector<ShardOutput> readShards(const std::vector<Shard>& shards, size_t bufSize = 4096) {
  std::vector<ShardOutput> out(shards.size());
  std::vector<std::jthread> readers;
  for (size_t i = 0; i < shards.size(); ++i) {
    readers.emplace_back([&, i] {
      out[i] = readToEnd(*shards[i].Reader, bufSize);
      (void)shards[i].Reader->Close();
    });
  }
  readers.clear();
  return out;
}

// Deterministic bytes for test objects.
inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace tarnel::testing
