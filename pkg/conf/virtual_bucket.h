// A bucket as clients see it. The configuration model fills in its fields;
// the middleware chain only passes references to it.
#pragma once

namespace vorerero::conf {

struct VirtualBucket {};

}  // namespace vorerero::conf
