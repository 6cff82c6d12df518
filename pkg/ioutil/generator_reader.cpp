#include "pkg/ioutil/generator_reader.h"

namespace vorerero::ioutil {

Result<size_t> generatorReader::Read(std::span<char> buf) {
  // An empty buffer reads 0 bytes from any member; that must not be taken
  // for the member's end.
  if (buf.empty()) return 0;
  if (!currentReader_) {
    // Once the sequence has run out it stays ended.
    if (started_) return 0;
    VORERERO_TRY(auto next, nextReaderFunc_());
    started_ = true;
    currentReader_ = std::move(next);
  }
  while (currentReader_) {
    auto n = currentReader_->Read(buf);
    if (!n || *n > 0) return n;
    VORERERO_TRY(auto next, nextReaderFunc_());
    currentReader_ = std::move(next);
  }
  return 0;
}

}  // namespace vorerero::ioutil
