// generatorReader: one continuous stream over a sequence of streams that a
// function opens one at a time (the parts of a multipart object). The end
// of one member is never shown to the caller while another follows.
#pragma once

#include <functional>
#include <memory>

#include "pkg/base/io.h"

namespace vorerero::ioutil {

// Returns the next member, nullptr when the sequence is over, or an error.
using NextReaderFunc = std::function<Result<std::unique_ptr<io::Reader>>()>;

class generatorReader final : public io::Reader {
 public:
  explicit generatorReader(NextReaderFunc nextReaderFunc) : nextReaderFunc_(std::move(nextReaderFunc)) {}

  // A member is released as soon as the next one is opened.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  NextReaderFunc nextReaderFunc_;
  std::unique_ptr<io::Reader> currentReader_;
  bool started_ = false;
};

}  // namespace vorerero::ioutil
