/*
 * The flag is set before the sink is called, so a failed Write also counts and Close adds no empty
 * one.
 */
#include "pkg/ioutil/write_on_closer.h"

namespace vorerero::ioutil {

Error WriteOnCloser::Write(std::span<const char> data) {
  hasWritten_ = true;
  return sink_.Write(data);
}

Error WriteOnCloser::Close() {
  if (!hasWritten_) {
    if (Error err = Write({}); err) return err;
  }
  if (auto* closer = dynamic_cast<io::Closer*>(&sink_)) return closer->Close();
  return {};
}

}  // namespace vorerero::ioutil
