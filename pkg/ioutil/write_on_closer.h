// WriteOnCloser: a writer that makes sure its sink saw at least one write
// before it closes, so that an empty object still produces a (zero-length)
// write to an HTTP response.
#pragma once

#include "pkg/base/io.h"

namespace vorerero::ioutil {

class WriteOnCloser final : public io::WriteCloser {
 public:
  // REQUIRES: sink outlives this writer.
  explicit WriteOnCloser(io::Writer& sink) : sink_(sink) {}

  Error Write(std::span<const char> data) override;
  // Writes zero bytes first when nothing was written (its error is returned
  // at once); then closes the sink when it is also a Closer.
  Error Close() override;
  bool HasWritten() const { return hasWritten_; }

 private:
  io::Writer& sink_;
  bool hasWritten_ = false;
};

}  // namespace vorerero::ioutil
