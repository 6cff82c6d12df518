/*
 * Creates each channel on first call as a function-local static, so all callers share it.
 */
#include "cmd/runtime/lifecycle_channels.h"

namespace vorerero::cmd {

Chan<Error>& serverFailureChannel() {
  static Chan<Error> ch(0);
  return ch;
}

Chan<int>& osSignalChannel() {
  static Chan<int> ch(1);
  return ch;
}

}  // namespace vorerero::cmd
