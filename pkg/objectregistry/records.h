// The registry records that the object-layer records carry from the registry
// middleware down to the routers. Their fields belong to the registry and are
// added with it; the protocol layer only passes references along.
#pragma once

namespace vorerero::objectregistry {

// The registry's record of one object version.
struct ObjectInfo {};

// One stored copy of a segment in one virtual region.
struct SegmentInstance {};

// The link of an object to one of its segments, with the byte range it covers.
struct ObjectSegment {};

// The extended attributes of an object.
struct ObjectExtAttrs {};

}  // namespace vorerero::objectregistry
