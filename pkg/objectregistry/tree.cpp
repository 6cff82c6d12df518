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
constexpr int kShardN = columnCount(kSegmentShardColumns);

// The record of key in records, added in first-seen order.
template <class T>
T& entry(std::vector<T>& records, std::map<std::string, size_t>& index, const std::string& key, T&& fresh) {
  auto [it, added] = index.try_emplace(key, records.size());
  if (added) records.push_back(std::move(fresh));
  return records[it->second];
}

// "NULL, NULL, ..." for n columns that the other half of a UNION fills.
std::string nulls(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i == 0 ? "NULL" : ", NULL";
  return out;
}

// An instance row: the instance's segment, the instance, its region and
// one of its shards, from instances si matching a condition that follows.
// Each found instance's segment and shards are read through their indexes
// (the segment's key, the shards' segment_instance_id): lateral subqueries
// that OFFSET 0 keeps from being flattened into joins, which statistics
// taken while the tables were nearly empty can plan as scans of every
// segment and shard for a few instances.
// A function's static: the lookups build their statements from it while
// the program starts.
const std::string& instanceRow() {
  static const std::string row = columns("s", kSegmentColumns) + ", " + columns("si", kSegmentInstanceColumns) + ", " +
                                 columns("vr", conf::detail::kVirtualRegionColumns) + ", " +
                                 columns("sh", kSegmentShardColumns) +
                                 " FROM segment_instances si JOIN LATERAL (SELECT " + std::string(kSegmentColumns) +
                                 " FROM segments WHERE id = si.segment_id OFFSET 0) s ON true"
                                 " LEFT JOIN virtual_regions vr ON vr.id = si.virtual_region_id"
                                 " LEFT JOIN LATERAL (SELECT " +
                                 std::string(kSegmentShardColumns) +
                                 " FROM segment_shards WHERE segment_instance_id = si.id OFFSET 0) sh ON true WHERE ";
  return row;
}

// Instances read from instance rows (instanceRow() from a column on), one
// record per instance in first-seen order.
class InstanceRows {
 public:
  Error Add(const pdb::Row& row, int column) {
    SegmentInstance fresh;
    RowReader r(row, column + kSegmentN);
    VORERERO_RETURN_IF_ERROR(readSegmentInstance(r, fresh));
    const bool added = !index_.contains(fresh.ID);
    SegmentInstance& i = entry(instances_, index_, fresh.ID, std::move(fresh));
    if (added) {
      i.Segment = std::make_shared<Segment>();
      RowReader seg(row, column);
      VORERERO_RETURN_IF_ERROR(readSegment(seg, *i.Segment));
      RowReader region(row, column + kSegmentN + kInstanceN);
      if (!region.Null()) {
        i.VirtualRegion = std::make_shared<conf::VirtualRegion>();
        VORERERO_RETURN_IF_ERROR(conf::detail::readVirtualRegion(region, *i.VirtualRegion));
      }
    }
    RowReader shard(row, column + kSegmentN + kInstanceN + kRegionN);
    if (shard.Null()) return {};
    SegmentShard s;
    VORERERO_RETURN_IF_ERROR(readSegmentShard(shard, s));
    i.Shards.push_back(std::move(s));
    return {};
  }
  std::vector<SegmentInstance>& Instances() { return instances_; }

 private:
  std::vector<SegmentInstance> instances_;
  std::map<std::string, size_t> index_;
};

// Gives every segment in segments its instances.
void attachInstances(std::span<const std::shared_ptr<Segment>> segments,
                     const std::vector<SegmentInstance>& instances) {
  for (const auto& s : segments) {
    for (const SegmentInstance& i : instances)
      if (i.SegmentID == s->ID) s->Instances.push_back(i);
  }
}

// Reads an object row (the object, and a link with its segment, or none)
// into objects; a read segment is added to loaded.
Error addObjectRow(const pdb::Row& row, bool segments, std::vector<ObjectInfo>& objects,
                   std::map<std::string, size_t>& index, std::vector<std::shared_ptr<Segment>>& loaded) {
  ObjectInfo fresh;
  RowReader r(row, 0);
  VORERERO_RETURN_IF_ERROR(readObject(r, fresh));
  ObjectInfo& o = entry(objects, index, fresh.ID, std::move(fresh));
  RowReader link(row, kObjectN);
  if (link.Null()) return {};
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
  return {};
}

}  // namespace

Result<std::vector<ObjectInfo>> loadObjects(Querier& q, std::string_view objectsQuery,
                                            std::span<const pdb::Param> params, bool segments) {
  if (segments) return loadObjectTrees(q, objectTreesQuery(objectsQuery), params);
  std::string sql = "SELECT " + columns("o", kObjectColumns) + ", " + columns("os", kObjectSegmentColumns);
  sql += " FROM (";
  sql += objectsQuery;
  sql += ") o LEFT JOIN object_segments os ON os.object_id = o.id";
  VORERERO_TRY(pdb::Rows rows, q.Run(sql, params));

  std::vector<ObjectInfo> objects;
  std::map<std::string, size_t> index;
  std::vector<std::shared_ptr<Segment>> none;
  for (const pdb::Row& row : rows) VORERERO_RETURN_IF_ERROR(addObjectRow(row, false, objects, index, none));
  return objects;
}

// The object rows fill the object's, the link's and the segment's columns,
// the instance rows the segment's and instanceRow()'s: each column but the
// segment's is NULL in one half, which takes its type from the other. The
// objects are not repeated per instance and shard, and the object CTE,
// referenced twice, is read once.
std::string objectTreesQuery(std::string_view objectsQuery) {
  std::string sql = "WITH o AS (";
  sql += objectsQuery;
  sql += ") SELECT " + columns("o", kObjectColumns) + ", " + columns("os", kObjectSegmentColumns) + ", " +
         columns("s", kSegmentColumns) + ", " + nulls(kInstanceN + kRegionN + kShardN) +
         " FROM o LEFT JOIN object_segments os ON os.object_id = o.id LEFT JOIN segments s ON s.id = os.segment_id"
         " UNION ALL SELECT " +
         nulls(kObjectN + kLinkN) + ", " + instanceRow() +
         "si.segment_id IN (SELECT os.segment_id FROM o JOIN object_segments os ON os.object_id = o.id)";
  return sql;
}

Result<std::vector<ObjectInfo>> loadObjectTrees(Querier& q, std::string_view treesQuery,
                                                std::span<const pdb::Param> params) {
  VORERERO_TRY(pdb::Rows rows, q.Run(treesQuery, params));
  std::vector<ObjectInfo> objects;
  std::map<std::string, size_t> index;
  std::vector<std::shared_ptr<Segment>> loaded;
  InstanceRows instances;
  for (const pdb::Row& row : rows) {
    // An instance row has no object.
    if (RowReader(row, 0).Null()) {
      VORERERO_RETURN_IF_ERROR(instances.Add(row, kObjectN + kLinkN));
    } else {
      VORERERO_RETURN_IF_ERROR(addObjectRow(row, true, objects, index, loaded));
    }
  }
  attachInstances(loaded, instances.Instances());
  return objects;
}

Result<std::vector<SegmentInstance>> loadInstances(Querier& q, std::string_view where, const pdb::Param& param) {
  std::string sql = "SELECT " + instanceRow();
  sql += where;
  const pdb::Param params[] = {param};
  VORERERO_TRY(pdb::Rows rows, q.Run(sql, params));
  InstanceRows instances;
  for (const pdb::Row& row : rows) VORERERO_RETURN_IF_ERROR(instances.Add(row, 0));
  return std::move(instances.Instances());
}

Error loadSegmentInstances(Querier& q, std::span<const std::shared_ptr<Segment>> segments) {
  std::vector<std::string> ids;
  for (const auto& s : segments) ids.push_back(s->ID);
  VORERERO_TRY(std::vector<SegmentInstance> instances, loadInstances(q, "si.segment_id = ANY($1::uuid[])", ids));
  attachInstances(segments, instances);
  return {};
}

}  // namespace vorerero::objectregistry::detail
