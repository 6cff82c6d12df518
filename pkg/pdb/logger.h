// The database layer logs through the process's structured logger (the
// migration runner's progress, the debug query log); tests record entries.
#pragma once

#include "cmd/logger/logger.h"

namespace vorerero::pdb {

using Logger = logger::Logger;
using LogField = logger::KeyVal;

}  // namespace vorerero::pdb
