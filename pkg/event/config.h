// The queue configuration of a bucket's notification document: the events,
// the key-name filter and the target ARN. Reading refuses what S3 refuses;
// a failed read leaves the destination unchanged.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/event/name.h"
#include "pkg/event/rules.h"
#include "pkg/event/target_id.h"

namespace vorerero::event {

class TargetList;

// ErrInvalidFilterValue for a value with a "." or ".." path component, more
// than 1024 bytes, invalid UTF-8 or a backslash.
Error ValidateFilterRuleValue(std::string_view value);

// "prefix*suffix" with the stars added where missing and "**" folded.
std::string NewPattern(std::string_view prefix, std::string_view suffix);

struct FilterRule {
  std::string Name;  // "prefix" or "suffix"
  std::string Value;
  // Reads one element with "Name" and "Value" children.
  Error UnmarshalXML(std::string_view xml);
  friend bool operator==(const FilterRule&, const FilterRule&) = default;
};

struct FilterRuleList {
  std::vector<FilterRule> Rules;
  // Reads one element of "FilterRule" children; a second prefix or suffix
  // is refused.
  Error UnmarshalXML(std::string_view xml);
  // NewPattern of the last prefix and the last suffix.
  std::string Pattern() const;
};

struct S3Key {
  FilterRuleList RuleList;
};

struct Queue {
  std::string ID;
  S3Key Filter;
  std::vector<Name> Events;
  event::ARN ARN;

  // Reads one queue element: "Id", "Filter" with "S3Key", one "Event" per
  // name (at least one, none twice), "Queue" with the ARN.
  Error UnmarshalXML(std::string_view xml);
  // The element under name, children in the order above.
  std::string MarshalXML(std::string_view elementName = "QueueConfiguration") const;
  // ErrUnknownRegion when region is set and differs from the ARN's, then
  // ErrARNNotFound when the list lacks the target.
  Error Validate(std::string_view region, const TargetList& targetList) const;
  void SetRegion(std::string region) { ARN.region = std::move(region); }
  // The queue's events under its filter pattern ("*" without one).
  RulesMap ToRulesMap() const;
};

// JSON forms with the field names as keys ("Id", "Filter", "Event", "ARN").
void to_json(nlohmann::json& j, const Queue& q);

}  // namespace vorerero::event
