// The two channels of the server's life cycle, read by the signal loop.
#pragma once

#include "pkg/base/chan.h"
#include "pkg/base/error.h"

namespace vorerero::cmd {

// Unbuffered: the server task sends its final error here.
Chan<Error>& serverFailureChannel();
// Room for one signal: the interrupt and termination signals arrive here.
Chan<int>& osSignalChannel();

}  // namespace vorerero::cmd
