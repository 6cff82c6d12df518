// The notification record a target receives.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "pkg/event/name.h"

namespace vorerero::event {

struct Identity {
  std::string PrincipalID;
};

struct Bucket {
  std::string Name;
  Identity OwnerIdentity;
  std::string ARN;
};

struct Object {
  std::string Key;
  int64_t Size = 0;                                 // left out of JSON when 0
  std::string ETag;                                 // left out when empty
  std::string ContentType;                          // left out when empty
  std::map<std::string, std::string> UserMetadata;  // left out when empty
  std::string VersionID;                            // left out when empty
  std::string Sequencer;
};

struct Metadata {
  std::string SchemaVersion;
  std::string ConfigurationID;
  event::Bucket Bucket;
  event::Object Object;
};

struct Source {
  std::string Host;
  std::string Port;
  std::string UserAgent;
};

struct Event {
  std::string EventVersion;
  std::string EventSource;
  std::string AwsRegion;
  std::string EventTime;
  Name EventName = NoName;
  Identity UserIdentity;
  std::map<std::string, std::string> RequestParameters;
  std::map<std::string, std::string> ResponseElements;
  Metadata S3;
  event::Source Source;
};

// The JSON form: "eventVersion", "eventSource", ... as S3 notifications
// name them.
void to_json(nlohmann::json& j, const Event& e);

}  // namespace vorerero::event
