// The registry's records: one object version, the segment that holds its
// bytes, the stored copies (instances) of a segment and their shards, and
// open multipart uploads with their parts. Object, segment, instance and
// shard ids are 36-character UUID text; bucket and region ids are UUIDs.
//
// A field whose value is empty (empty string or list, absent optional) is
// stored as NULL, or the insertion time for CreatedAt; the fields noted
// "stored as is" are written unchanged even when zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/conf/types.h"

namespace vorerero::objectregistry {

using TimePoint = std::chrono::system_clock::time_point;
using Metadata = std::map<std::string, std::string>;

// How an instance's bytes are spread over its shards.
enum class DispersalMethod : int {
  None = 0,         // stored whole, as one object
  Replication = 1,  // one whole copy per shard
  Kolvi = 2,        // erasure coded
};
// "none", "replication", "kolvi" ("unknown" for any other value).
std::string String(DispersalMethod m);

struct TarnelConfig {
  int K = 0;  // data shards
  int M = 0;  // parity shards
  int Profile = 0;
  bool DiscardDataShards = false;
  std::string Coder;  // the serialised coder description (bytes)
  friend bool operator==(const TarnelConfig&, const TarnelConfig&) = default;
};

struct EncPart {
  int Number = 0;
  int64_t Size = 0;  // stored (encrypted) size
  friend bool operator==(const EncPart&, const EncPart&) = default;
};

struct EncryptionConfig {
  std::string Cipher;
  std::string MasterKeyID;
  std::string MasterKeySource;
  std::string ContentKey;  // the sealed content key (bytes)
  std::vector<EncPart> Parts;
  friend bool operator==(const EncryptionConfig&, const EncryptionConfig&) = default;
};

// How an instance is stored; JSON in segment_instances.config and
// multipart_uploads.segment_config.
struct SegmentConfig {
  DispersalMethod Dispersal = DispersalMethod::None;
  std::optional<TarnelConfig> Tarnel;
  std::optional<EncryptionConfig> Encryption;
  friend bool operator==(const SegmentConfig&, const SegmentConfig&) = default;
};

// Its JSON text ({"Dispersal":0} at the least) and back.
std::string SegmentConfigJSON(const SegmentConfig& c);
Result<SegmentConfig> ParseSegmentConfig(std::string_view json);

// The extended attributes of an object: an empty record, "{}" when present.
struct ObjectExtAttrs {
  friend bool operator==(const ObjectExtAttrs&, const ObjectExtAttrs&) = default;
};

// Where one shard of an instance lies.
struct SegmentShard {
  std::string ID;
  std::string SegmentInstanceID;
  UUID UpstreamRegionID;
  int ShardIndex = 0;  // stored as is
  int64_t Size = 0;    // stored as is
  std::string Digest;
  std::string BackendBucket;
  std::string BackendKey;
  friend bool operator==(const SegmentShard&, const SegmentShard&) = default;
};

struct SegmentInstance;

// The immutable content unit; several versions may share one.
struct Segment {
  std::string ID;
  UUID VirtualBucketID;  // the bucket of the object that created it
  int64_t Size = 0;      // stored as is
  std::string Digest;
  bool Tombstone = false;  // stored as is
  // Loaded with the segment; each instance's Segment is a copy of this
  // record without its instances.
  std::vector<SegmentInstance> Instances;
};

// One stored copy of a segment in one virtual region.
struct SegmentInstance {
  std::string ID;
  std::string SegmentID;
  std::shared_ptr<objectregistry::Segment> Segment;  // the parent, when loaded
  UUID VirtualRegionID;
  std::shared_ptr<conf::VirtualRegion> VirtualRegion;  // when loaded
  SegmentConfig Config;
  bool Tombstone = false;  // stored as is
  TimePoint CreatedAt{};   // the insertion time when left zero
  std::vector<SegmentShard> Shards;

  // The bytes the instance stores: the segment's size, or with encryption
  // the sum of the encrypted parts. Unencrypted, REQUIRES Segment loaded
  // (an error otherwise).
  Result<int64_t> ActualSize() const;
};

// The link of a version to the segment that holds bytes Start..End
// (inclusive; End is -1 for an empty object).
struct ObjectSegment {
  std::string ObjectID;
  int SegmentNumber = 0;
  std::string SegmentID;
  std::shared_ptr<objectregistry::Segment> Segment;  // when loaded
  int64_t Start = 0;                                 // stored as is
  int64_t End = 0;                                   // stored as is
};

// A part of a completed multipart upload, with its size as sent.
struct ObjectPart {
  int Number = 0;
  int64_t Size = 0;
  friend bool operator==(const ObjectPart&, const ObjectPart&) = default;
};

// The registry's record of one object version (delete markers included).
struct ObjectInfo {
  std::string ID;
  UUID VirtualBucketID;
  std::string Key;
  int64_t ModTime = 0;        // nanoseconds since the Unix epoch
  std::string VersionID;      // stored as is; empty for the null version
  bool Latest = false;        // stored as is
  bool DeleteMarker = false;  // stored as is
  int64_t Size = 0;           // stored as is
  std::string ETag;           // stored as is
  std::string StorageClass;   // stored as is
  std::string OwnerID;        // stored as is
  std::optional<TimePoint> Expiry;
  std::vector<ObjectPart> Parts;
  std::vector<ObjectSegment> ObjectSegments;
  objectregistry::Metadata Metadata;
  std::optional<ObjectExtAttrs> ExtendedAttrs;
  // The additional checksum the client asked for, in the S3 layer's text;
  // empty for none.
  std::string Checksum;
};

// One uploaded part of an open multipart upload.
struct MultipartUploadPart {
  UUID VirtualBucketID;
  std::string Key;
  std::string UploadID;
  int PartNumber = 0;
  TimePoint ModTime{};       // the time of its last registration
  int64_t Size = 0;          // stored as is: as the client sent it
  int64_t UpstreamSize = 0;  // stored as is: as stored below
  std::string ETag;
  std::string UpstreamETag;
  std::string Checksum;  // as the object's
};

// One open multipart upload.
struct MultipartUploadInfo {
  UUID VirtualBucketID;
  std::string Key;
  std::string UploadID;
  TimePoint Initiated{};
  std::string InitiatorID;   // stored as is
  std::string OwnerID;       // stored as is
  std::string StorageClass;  // stored as is
  objectregistry::Metadata Metadata;
  std::string UpstreamID;  // the upload's id on the layer below
  std::optional<ObjectExtAttrs> ExtendedAttrs;
  objectregistry::SegmentConfig SegmentConfig;
  std::vector<MultipartUploadPart> UploadedParts;  // by part number when loaded

  // The uploaded parts by part number.
  std::map<int, MultipartUploadPart> Parts() const;
};

}  // namespace vorerero::objectregistry
