#include "pkg/objectregistry/tree.h"

#include <map>

#include "pkg/conf/virtual_region.h"

namespace vorerero::objectregistry::detail {

namespace {

constexpr int kObjectN = columnCount(kObjectColumns);
constexpr int kLinkN = columnCount(kObjectSegmentColumns);
constexpr int kSegmentN = columnCount(kSegmentColumns);
constexpr int kInstanceN = columnCount(kSegmentInstanceColumns);
constexpr int kRegionN = columnCount(conf::detail::kVirtualRegionColumns);

// The record of key in records, added in first-seen order.
template <class T>
T& entry(std::vector<T>& records, std::map<std::string, size_t>& index, const std::string& key, T&& fresh) {
  auto [it, added] = index.try_emplace(key, records.size());
  if (added) records.push_back(std::move(fresh));
  return records[it->second];
}

}  // namespace

Result<std::vector<ObjectInfo>> loadObjects(Querier& q, std::string_view objectsQuery,
                                            std::span<const pdb::Param> params, bool segments) {
  std::string sql = "SELECT " + columns("o", kObjectColumns) + ", " + columns("os", kObjectSegmentColumns);
  if (segments) sql += ", " + columns("s", kSegmentColumns);
  sql += " FROM (";
  sql += objectsQuery;
  sql += ") o LEFT JOIN object_segments os ON os.object_id = o.id";
  if (segments) sql += " LEFT JOIN segments s ON s.id = os.segment_id";
  VORERERO_TRY(pdb::Rows rows, q.Run(sql, params));

  std::vector<ObjectInfo> objects;
  std::map<std::string, size_t> index;
  std::vector<std::shared_ptr<Segment>> loaded;
  for (const pdb::Row& row : rows) {
    ObjectInfo fresh;
    RowReader r(row, 0);
    VORERERO_RETURN_IF_ERROR(readObject(r, fresh));
    ObjectInfo& o = entry(objects, index, fresh.ID, std::move(fresh));
    RowReader link(row, kObjectN);
    if (link.Null()) continue;
    ObjectSegment os;
    VORERERO_RETURN_IF_ERROR(readObjectSegment(link, os));
    if (segments) {
      RowReader seg(row, kObjectN + kLinkN);
      if (!seg.Null()) {
        os.Segment = std::make_shared<Segment>();
        VORERERO_RETURN_IF_ERROR(readSegment(seg, *os.Segment));
        loaded.push_back(os.Segment);
      }
    }
    o.ObjectSegments.push_back(std::move(os));
  }
  if (!loaded.empty()) VORERERO_RETURN_IF_ERROR(loadSegmentInstances(q, loaded));
  return objects;
}

Result<std::vector<SegmentInstance>> loadInstances(Querier& q, std::string_view where, const pdb::Param& param) {
  std::string sql = "SELECT " + columns("si", kSegmentInstanceColumns) + ", " + columns("s", kSegmentColumns) + ", " +
                    columns("vr", conf::detail::kVirtualRegionColumns) + ", " + columns("sh", kSegmentShardColumns) +
                    " FROM segment_instances si JOIN segments s ON s.id = si.segment_id"
                    " LEFT JOIN virtual_regions vr ON vr.id = si.virtual_region_id"
                    " LEFT JOIN segment_shards sh ON sh.segment_instance_id = si.id WHERE ";
  sql += where;
  const pdb::Param params[] = {param};
  VORERERO_TRY(pdb::Rows rows, q.Run(sql, params));

  std::vector<SegmentInstance> instances;
  std::map<std::string, size_t> index;
  for (const pdb::Row& row : rows) {
    SegmentInstance fresh;
    RowReader r(row, 0);
    VORERERO_RETURN_IF_ERROR(readSegmentInstance(r, fresh));
    const bool added = !index.contains(fresh.ID);
    SegmentInstance& i = entry(instances, index, fresh.ID, std::move(fresh));
    if (added) {
      i.Segment = std::make_shared<Segment>();
      RowReader seg(row, kInstanceN);
      VORERERO_RETURN_IF_ERROR(readSegment(seg, *i.Segment));
      RowReader region(row, kInstanceN + kSegmentN);
      if (!region.Null()) {
        i.VirtualRegion = std::make_shared<conf::VirtualRegion>();
        VORERERO_RETURN_IF_ERROR(conf::detail::readVirtualRegion(region, *i.VirtualRegion));
      }
    }
    RowReader shard(row, kInstanceN + kSegmentN + kRegionN);
    if (shard.Null()) continue;
    SegmentShard s;
    VORERERO_RETURN_IF_ERROR(readSegmentShard(shard, s));
    i.Shards.push_back(std::move(s));
  }
  return instances;
}

Error loadSegmentInstances(Querier& q, std::span<const std::shared_ptr<Segment>> segments) {
  std::vector<std::string> ids;
  for (const auto& s : segments) ids.push_back(s->ID);
  VORERERO_TRY(std::vector<SegmentInstance> instances, loadInstances(q, "si.segment_id = ANY($1::uuid[])", ids));
  for (const auto& s : segments) {
    for (const SegmentInstance& i : instances)
      if (i.SegmentID == s->ID) s->Instances.push_back(i);
  }
  return {};
}

}  // namespace vorerero::objectregistry::detail
