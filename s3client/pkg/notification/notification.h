// A bucket's notification configuration (S3 XML root
// "NotificationConfiguration"): which events of which objects go to which
// topic, queue or cloud function, with the editing operations and their
// overlap rules; and the event records of a listening stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace s3client::notification {

using EventType = std::string;  // "s3:ObjectCreated:*", ...

inline const EventType ObjectCreatedAll = "s3:ObjectCreated:*";
inline const EventType ObjectRemovedAll = "s3:ObjectRemoved:*";

// "no notification configuration matched".
extern const vorerero::Error ErrNoConfigMatch;

struct Arn {
  std::string Partition, Service, Region, AccountID, Resource;
  // "arn:" then the five parts joined with ":".
  std::string String() const;
};

struct FilterRule {
  std::string Name;  // "prefix" or "suffix"
  std::string Value;
  friend bool operator==(const FilterRule&, const FilterRule&) = default;
};

struct S3Key {
  std::vector<FilterRule> FilterRules;
};

struct Filter {
  struct S3Key S3Key;
};

// What every target has. Arn is never written to or read from a document.
struct Config {
  std::string ID;  // "Id", left out when empty
  struct Arn Arn;
  std::vector<EventType> Events;
  // Shared between targets on purpose: the overlap check compares filters
  // by identity. Absent: no "Filter" element.
  std::shared_ptr<struct Filter> Filter;

  void AddEvents(std::initializer_list<EventType> events) { Events.insert(Events.end(), events); }
  void AddFilterPrefix(const std::string& prefix) { addFilterRule("prefix", prefix); }
  void AddFilterSuffix(const std::string& suffix) { addFilterRule("suffix", suffix); }
  // These events and exactly this filter ("prefix" then "suffix" rules
  // for the non-empty ones).
  bool Equal(const std::vector<EventType>& events, const std::string& prefix, const std::string& suffix) const;

 private:
  void addFilterRule(const char* name, const std::string& value);
};

struct TopicConfig : Config {
  std::string Topic;
};
struct QueueConfig : Config {
  std::string Queue;
};
struct LambdaConfig : Config {
  std::string Lambda;  // "CloudFunction"
};

bool EqualEventTypeList(const std::vector<EventType>& a, const std::vector<EventType>& b);
bool EqualFilterRuleList(const std::vector<FilterRule>& a, const std::vector<FilterRule>& b);

struct Configuration {
  std::vector<LambdaConfig> LambdaConfigs;
  std::vector<TopicConfig> TopicConfigs;
  std::vector<QueueConfig> QueueConfigs;

  // Adds the target for c's Arn; false (nothing changed) when a target of
  // the same resource and the same filter reference shares an event.
  bool AddTopic(const Config& c);
  bool AddQueue(const Config& c);
  bool AddLambda(const Config& c);
  // Removes every target of that resource name.
  void RemoveTopicByArn(const Arn& arn);
  void RemoveQueueByArn(const Arn& arn);
  void RemoveLambdaByArn(const Arn& arn);
  // Removes the first target of that resource that is Equal to the rest,
  // or ErrNoConfigMatch.
  vorerero::Error RemoveTopicByArnEventsPrefixSuffix(const Arn& arn, const std::vector<EventType>& events,
                                                     const std::string& prefix, const std::string& suffix);
  vorerero::Error RemoveQueueByArnEventsPrefixSuffix(const Arn& arn, const std::vector<EventType>& events,
                                                     const std::string& prefix, const std::string& suffix);
  vorerero::Error RemoveLambdaByArnEventsPrefixSuffix(const Arn& arn, const std::vector<EventType>& events,
                                                      const std::string& prefix, const std::string& suffix);

  // The document (no XML declaration).
  std::string MarshalXML() const;
  // Reads a "NotificationConfiguration" document (any namespace).
  static vorerero::Result<Configuration> UnmarshalXML(const std::string& body);
};

// --- the records of a listening stream (JSON lines) ---

struct identity {
  std::string PrincipalID;  // "principalId"
};

struct bucketMeta {
  std::string Name;  // "name"
  identity OwnerIdentity;
  std::string ARN;
};

struct objectMeta {
  std::string Key;
  int64_t Size = 0;
  std::string ETag;  // "eTag"
  std::string ContentType;
  std::map<std::string, std::string> UserMetadata;
  std::string VersionID;  // "versionId"
  std::string Sequencer;
};

struct eventMeta {
  std::string SchemaVersion;    // "s3SchemaVersion"
  std::string ConfigurationID;  // "configurationId"
  bucketMeta Bucket;
  objectMeta Object;
};

struct sourceInfo {
  std::string Host, Port, UserAgent;
};

struct Event {
  std::string EventVersion, EventSource, AwsRegion, EventTime, EventName;
  identity UserIdentity;
  std::map<std::string, std::string> RequestParameters;
  std::map<std::string, std::string> ResponseElements;
  eventMeta S3;
  sourceInfo Source;
};

// One line of a listening stream, or a failure of the listener (Err set,
// no records).
struct Info {
  std::vector<Event> Records;
  vorerero::Error Err;
};

// Decodes one JSON line; member names match without regard to case,
// unknown members are ignored.
vorerero::Result<Info> DecodeInfo(std::string_view line);

}  // namespace s3client::notification
