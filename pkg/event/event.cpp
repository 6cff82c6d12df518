/*
 * Builds the JSON record of an Event from nested ordered objects, then converts the whole into the
 * caller's json value.
 */
#include "pkg/event/event.h"

#include <nlohmann/json.hpp>

namespace vorerero::event {

namespace {

nlohmann::ordered_json identity(const Identity& i) { return {{"principalId", i.PrincipalID}}; }

// The key and the sequencer are written even when empty, so a reader finds both in each record.
nlohmann::ordered_json object(const Object& o) {
  nlohmann::ordered_json j;
  j["key"] = o.Key;
  if (o.Size != 0) j["size"] = o.Size;
  if (!o.ETag.empty()) j["eTag"] = o.ETag;
  if (!o.ContentType.empty()) j["contentType"] = o.ContentType;
  if (!o.UserMetadata.empty()) j["userMetadata"] = o.UserMetadata;
  if (!o.VersionID.empty()) j["versionId"] = o.VersionID;
  j["sequencer"] = o.Sequencer;
  return j;
}

}  // namespace

void to_json(nlohmann::json& j, const Event& e) {
  nlohmann::ordered_json o;
  o["eventVersion"] = e.EventVersion;
  o["eventSource"] = e.EventSource;
  o["awsRegion"] = e.AwsRegion;
  o["eventTime"] = e.EventTime;
  o["eventName"] = String(e.EventName);
  o["userIdentity"] = identity(e.UserIdentity);
  o["requestParameters"] = e.RequestParameters;
  o["responseElements"] = e.ResponseElements;
  o["s3"] = {
      {"s3SchemaVersion", e.S3.SchemaVersion},
      {"configurationId", e.S3.ConfigurationID},
      {"bucket",
       {{"name", e.S3.Bucket.Name}, {"ownerIdentity", identity(e.S3.Bucket.OwnerIdentity)}, {"arn", e.S3.Bucket.ARN}}},
      {"object", object(e.S3.Object)}};
  o["source"] = {{"host", e.Source.Host}, {"port", e.Source.Port}, {"userAgent", e.Source.UserAgent}};
  // The two json types differ, so the value passes through its text. A plain json keeps its keys
  // sorted, so the order above does not last in j. dump throws on a string that is not valid
  // UTF-8.
  j = nlohmann::json::parse(o.dump());
}

}  // namespace vorerero::event
