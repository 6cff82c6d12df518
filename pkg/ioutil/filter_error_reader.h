// filterErrorReader: lets a function rewrite the failures of a stream, e.g.
// turn errors that a caller counts as harmless into success.
#pragma once

#include <functional>

#include "pkg/base/io.h"

namespace vorerero::ioutil {

using FilterErrorFunc = std::function<Error(const Error&)>;

class filterErrorReader final : public io::Reader {
 public:
  // REQUIRES: reader outlives this reader.
  filterErrorReader(io::Reader& reader, FilterErrorFunc filterErrorFunc)
      : reader_(reader), filterErrorFunc_(std::move(filterErrorFunc)) {}

  // A failure is replaced by the function's result for it; a failure mapped
  // to success ends the stream. The end of the stream is not a failure and
  // passes unchanged.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  io::Reader& reader_;
  FilterErrorFunc filterErrorFunc_;
};

}  // namespace vorerero::ioutil
