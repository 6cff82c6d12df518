// Package-internal: loading versions with their segment links, and the
// full segment tree (each link's segment with every instance, tombstoned
// ones included, and each instance's segment, shards and region).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/objectregistry/rows.h"

namespace vorerero::objectregistry::detail {

// The rows of objectsQuery (a SELECT of kObjectColumns from objects, which
// may lock them) with their ObjectSegments; with segments set each link's
// Segment with its full tree too, as loadObjectTrees does. No order is kept.
Result<std::vector<ObjectInfo>> loadObjects(Querier& q, std::string_view objectsQuery,
                                            std::span<const pdb::Param> params, bool segments);

// The one statement that loads the rows of objectsQuery with their full
// segment trees: the versions with their links and segments, and after
// them the instances of those segments with their segments, regions and
// shards. A lookup makes it once and runs it with loadObjectTrees.
std::string objectTreesQuery(std::string_view objectsQuery);
Result<std::vector<ObjectInfo>> loadObjectTrees(Querier& q, std::string_view treesQuery,
                                                std::span<const pdb::Param> params);

// The instances that match where (a condition on si, the instance, with
// one parameter), each with its Segment (without instances), Shards and
// VirtualRegion.
Result<std::vector<SegmentInstance>> loadInstances(Querier& q, std::string_view where, const pdb::Param& param);

// Fills Instances of every segment in segments.
Error loadSegmentInstances(Querier& q, std::span<const std::shared_ptr<Segment>> segments);

}  // namespace vorerero::objectregistry::detail
