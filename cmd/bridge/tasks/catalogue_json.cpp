// The stored forms of the task records. The decoders run inside the type
// registry's decoder, which turns a thrown JSON error into the task's
// decoding error.
#include <stdexcept>

#include "cmd/bridge/tasks/catalogue.h"

namespace vorerero::bridge::tasks {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Null passes as well as an object: find on a null value yields end, so each member then decodes
// to its zero value. Other kinds, such as an array or a string, are refused with their text in the
// message.
void requireObject(const json& j) {
  if (!j.is_object() && !j.is_null()) throw std::invalid_argument("task data is not a JSON object: " + j.dump());
}

// A missing or null member leaves out at its zero value.
template <class T>
void member(const json& j, const char* key, T& out) {
  // Clearing first keeps a value already in the record from surviving when the member is absent. A
  // member of the wrong type, such as a number for a string, throws from get_to.
  out = T{};
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

// Reads the text through member, so a missing, null or empty string gives the default UUID, while
// other text has to parse. For {"TargetRegion":"nope"} it throws a message starting with "member
// TargetRegion:".
void uuidMember(const json& j, const char* key, UUID& out) {
  std::string text;
  member(j, key, text);
  out = UUID();
  if (text.empty()) return;
  auto id = UUID::Parse(text);
  if (!id) throw std::invalid_argument(fmt::format("member {}: {}", key, id.error().Message()));
  out = *id;
}

}  // namespace

void to_json(ordered_json& j, const DeleteSegmentTask& t) {
  // ordered_json writes the members in the order listed here, so reordering them changes the
  // stored text. Decoding looks members up by key and does not depend on the order.
  j = ordered_json{{"SegmentID", t.SegmentID}, {"RetryCounter", t.RetryCounter}};
}
void from_json(const json& j, DeleteSegmentTask& t) {
  requireObject(j);
  member(j, "SegmentID", t.SegmentID);
  member(j, "RetryCounter", t.RetryCounter);
}

void to_json(ordered_json& j, const uploadedPartInfo& p) {
  j = ordered_json{{"PartNumber", p.PartNumber}, {"UpstreamETag", p.UpstreamETag}, {"Size", p.Size}};
}
void from_json(const json& j, uploadedPartInfo& p) {
  requireObject(j);
  member(j, "PartNumber", p.PartNumber);
  member(j, "UpstreamETag", p.UpstreamETag);
  member(j, "Size", p.Size);
}

void to_json(ordered_json& j, const copySegmentInstanceProgress& p) {
  // Started as an explicit array so that an upload with no parts sent yet is stored as [] and not
  // as null.
  ordered_json parts = ordered_json::array();
  for (const uploadedPartInfo& part : p.UploadedParts) parts.push_back(part);
  // The segment config comes as JSON text and is parsed back, so that it nests as an object and
  // not as an escaped string.
  j = ordered_json{{"PartSize", p.PartSize},
                   {"CoderDataSize", p.CoderDataSize},
                   {"TargetRegion", p.TargetRegion.String()},
                   {"TargetBucket", p.TargetBucket.String()},
                   {"UpstreamUploadID", p.UpstreamUploadID},
                   {"UpstreamKey", p.UpstreamKey},
                   {"UploadedParts", std::move(parts)},
                   {"PerformEncryption", p.PerformEncryption},
                   {"SegmentConfig", ordered_json::parse(objectregistry::SegmentConfigJSON(p.SegmentConfig))}};
}
void from_json(const json& j, copySegmentInstanceProgress& p) {
  requireObject(j);
  member(j, "PartSize", p.PartSize);
  member(j, "CoderDataSize", p.CoderDataSize);
  uuidMember(j, "TargetRegion", p.TargetRegion);
  uuidMember(j, "TargetBucket", p.TargetBucket);
  member(j, "UpstreamUploadID", p.UpstreamUploadID);
  member(j, "UpstreamKey", p.UpstreamKey);
  // The length of this list decides where a resumed copy goes on: uploadNextPart starts at its
  // size times PartSize. With two entries and a PartSize of 104857600, the next part is number 3,
  // from byte 209715200.
  member(j, "UploadedParts", p.UploadedParts);
  member(j, "PerformEncryption", p.PerformEncryption);
  // Needed because the parse below is skipped for a missing or null member.
  p.SegmentConfig = {};
  if (auto it = j.find("SegmentConfig"); it != j.end() && !it->is_null()) {
    // ParseSegmentConfig takes text, so the nested object is dumped again. Its error is rethrown
    // under the member's name, like a bad UUID.
    auto config = objectregistry::ParseSegmentConfig(it->dump());
    if (!config) throw std::invalid_argument("member SegmentConfig: " + config.error().Message());
    p.SegmentConfig = *config;
  }
}

void to_json(ordered_json& j, const CopySegmentInstanceTask& t) {
  // A copy without progress stores an explicit null, which from_json reads the same way as a
  // missing member.
  j = ordered_json{{"SegmentInstanceID", t.SegmentInstanceID},
                   {"DeleteSourceOnSuccess", t.DeleteSourceOnSuccess},
                   {"AbortUploadOnContextCancel", t.AbortUploadOnContextCancel},
                   {"EnsureEncrypted", t.EnsureEncrypted},
                   {"RetryCounter", t.RetryCounter},
                   {"Progress", t.Progress ? ordered_json(*t.Progress) : ordered_json(nullptr)}};
}
void from_json(const json& j, CopySegmentInstanceTask& t) {
  requireObject(j);
  member(j, "SegmentInstanceID", t.SegmentInstanceID);
  member(j, "DeleteSourceOnSuccess", t.DeleteSourceOnSuccess);
  member(j, "AbortUploadOnContextCancel", t.AbortUploadOnContextCancel);
  member(j, "EnsureEncrypted", t.EnsureEncrypted);
  member(j, "RetryCounter", t.RetryCounter);
  // A text without progress must leave none behind, or the copy would resume an upload the text
  // does not mention.
  t.Progress.reset();
  if (auto it = j.find("Progress"); it != j.end() && !it->is_null())
    t.Progress = it->get<copySegmentInstanceProgress>();
}

void to_json(ordered_json& j, const DeleteSegmentInstanceTask& t) {
  j = ordered_json{{"SegmentInstanceID", t.SegmentInstanceID}, {"RetryCounter", t.RetryCounter}};
}
void from_json(const json& j, DeleteSegmentInstanceTask& t) {
  requireObject(j);
  member(j, "SegmentInstanceID", t.SegmentInstanceID);
  member(j, "RetryCounter", t.RetryCounter);
}

void to_json(ordered_json& j, const ProcessWriteBackCacheObjectTask& t) {
  j = ordered_json{{"ObjectID", t.ObjectID}, {"BucketID", t.BucketID.String()},
                   {"Key", t.Key},           {"SegmentInstanceID", t.SegmentInstanceID},
                   {"SkipEDP", t.SkipEDP},   {"RetryCounter", t.RetryCounter}};
}
void from_json(const json& j, ProcessWriteBackCacheObjectTask& t) {
  requireObject(j);
  member(j, "ObjectID", t.ObjectID);
  uuidMember(j, "BucketID", t.BucketID);
  member(j, "Key", t.Key);
  member(j, "SegmentInstanceID", t.SegmentInstanceID);
  member(j, "SkipEDP", t.SkipEDP);
  member(j, "RetryCounter", t.RetryCounter);
}

void to_json(ordered_json& j, const DeleteUnusedUpstreamBucketsTask& t) { j = ordered_json{{"Bucket", t.Bucket}}; }
void from_json(const json& j, DeleteUnusedUpstreamBucketsTask& t) {
  requireObject(j);
  member(j, "Bucket", t.Bucket);
}

void to_json(ordered_json& j, const DeleteRetiredVirtualBucketTask& t) {
  j = ordered_json{{"BucketID", t.BucketID}, {"RetryCounter", t.RetryCounter}};
}
void from_json(const json& j, DeleteRetiredVirtualBucketTask& t) {
  requireObject(j);
  // A plain string, unlike the BucketID of ProcessWriteBackCacheObjectTask, so it is taken as it
  // stands without a UUID check.
  member(j, "BucketID", t.BucketID);
  member(j, "RetryCounter", t.RetryCounter);
}

void to_json(ordered_json& j, const DeleteRetiredBackendTask& t) {
  j = ordered_json{{"BackendID", t.BackendID.String()}, {"RetryCounter", t.RetryCounter}};
}
void from_json(const json& j, DeleteRetiredBackendTask& t) {
  requireObject(j);
  // Malformed text fails the decoding here, while a missing id gives the default UUID.
  uuidMember(j, "BackendID", t.BackendID);
  member(j, "RetryCounter", t.RetryCounter);
}

}  // namespace vorerero::bridge::tasks
