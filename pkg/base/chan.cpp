/*
 * Defines the error Send returns once a channel is closed.
 */
#include "pkg/base/chan.h"

namespace vorerero {
const Error ErrChanClosed = errors::New("send on closed channel");
}
