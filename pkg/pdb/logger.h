// The database layer logs through the core kit's structured logger (the
// migration runner's progress, the debug query log); tests record entries.
#pragma once

#include "pkg/base/log.h"

namespace vorerero::pdb {

using Logger = ::vorerero::Logger;
using LogField = ::vorerero::LogField;

}  // namespace vorerero::pdb
