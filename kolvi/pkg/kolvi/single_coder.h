// The coder of one parity chunk: a LinearCoder or a BlockCoder, chosen per
// parity when the Coder is built. Both give identical bytes.
#pragma once

#include <cstdint>
#include <variant>

#include "kolvi/pkg/kolvi/block_coder.h"
#include "kolvi/pkg/kolvi/chunks.h"
#include "kolvi/pkg/kolvi/linear_coder.h"

namespace kolvi::detail {

using SingleCoder = std::variant<LinearCoder, BlockCoder>;

inline void encode(const SingleCoder& coder, ChunkList chunks) {
  std::visit([&](const auto& c) { c.encode(chunks); }, coder);
}

inline void decode(const SingleCoder& coder, ChunkList chunks, std::int64_t t) {
  std::visit([&](const auto& c) { c.decode(chunks, t); }, coder);
}

}  // namespace kolvi::detail
