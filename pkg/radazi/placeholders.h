// The administration records the object layer names in its signatures. Kept
// empty in a package of their own until the administration package fills
// them in, so that no cmd header has to define them.
#pragma once

#include <cstdint>

namespace vorerero::radazi {

struct HealResultItem {};
using HealScanMode = int64_t;
struct DriveInfo {};

}  // namespace vorerero::radazi
