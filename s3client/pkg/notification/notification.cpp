/*
 * Keeps a bucket's notification targets in three lists, for topics, queues and lambdas, and
 * converts them to and from XML. The public methods for each kind are thin calls into shared
 * templates, which receive the list and a pointer to the member that holds the resource name.
 * Adding refuses a target that overlaps an existing one, and removal goes either by ARN alone or
 * by ARN, events, prefix and suffix together. ARNs are compared as their joined text, so entries
 * read from a document and entries added in code are matched in the same way.
 */
#include "s3client/pkg/notification/notification.h"

#include <algorithm>
#include <pugixml.hpp>

#include "s3client/pkg/set/string_set.h"
#include "s3client/xml_decoder.h"

namespace s3client::notification {

using vorerero::Error;
using vorerero::Result;
using vorerero::Unexpected;

// Returned by the removals that take events, prefix and suffix when no entry fits; the removals by
// ARN alone report nothing.
const Error ErrNoConfigMatch = vorerero::errors::New("no notification configuration matched");

namespace {

// Order and repeats are lost here, which the comparisons below rely on to ignore the order of
// events.
set::StringSet toSet(const std::vector<std::string>& list) {
  set::StringSet s;
  for (const std::string& m : list) s.Add(m);
  return s;
}

// A config without a filter yields an empty list, so it compares equal to one whose filter has no
// rules.
std::vector<FilterRule> rulesOf(const Config& c) {
  return c.Filter ? c.Filter->S3Key.FilterRules : std::vector<FilterRule>{};
}

// The three target lists differ only in the field that names the resource.
template <class T>
bool addTarget(std::vector<T>& list, std::string T::*resource, const Config& c) {
  T target;
  // Copies just the shared Config part into the new target; the resource name, which lives in the
  // derived type, is filled in from the ARN on the next line.
  static_cast<Config&>(target) = c;
  target.*resource = c.Arn.String();
  const set::StringSet events = toSet(c.Events);
  for (const T& t : list) {
    // All three must hold for a refusal: same resource, equal filter and at least one event in
    // common. If an entry has events A and B, adding B and C to the same resource and filter is
    // refused, while adding only C is accepted as a second entry.
    if (t.*resource == target.*resource && t.Filter == c.Filter && !events.Intersection(toSet(t.Events)).IsEmpty()) {
      return false;
    }
  }
  list.push_back(std::move(target));
  return true;
}

template <class T>
void removeByArn(std::vector<T>& list, std::string T::*resource, const Arn& arn) {
  const std::string name = arn.String();
  // Removes each entry with this resource, whatever its events or filter. No match leaves the list
  // unchanged.
  std::erase_if(list, [&](const T& t) { return t.*resource == name; });
}

template <class T>
Error removeMatching(std::vector<T>& list, std::string T::*resource, const Arn& arn,
                     const std::vector<EventType>& events, const std::string& prefix, const std::string& suffix) {
  const std::string name = arn.String();
  // Only the first match is erased. The list stays unchanged when nothing matches.
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const T& t) { return t.*resource == name && t.Equal(events, prefix, suffix); });
  if (it == list.end()) return ErrNoConfigMatch;
  list.erase(it);
  return {};
}

void marshalTarget(pugi::xml_node parent, const char* element, const Config& c, const char* resourceName,
                   const std::string& resource) {
  // Children are appended in a fixed order: Id, the events, the filter, then the resource. An
  // empty ID is left out, but the resource element is written even when its text is empty.
  pugi::xml_node n = parent.append_child(element);
  if (!c.ID.empty()) appendText(n, "Id", c.ID);
  for (const EventType& e : c.Events) appendText(n, "Event", e);
  if (c.Filter) {
    // Filter and S3Key are written whenever a filter is set, even if it holds no rules, so reading
    // the document back gives a set filter again.
    pugi::xml_node key = n.append_child("Filter").append_child("S3Key");
    for (const FilterRule& r : c.Filter->S3Key.FilterRules) {
      pugi::xml_node rule = key.append_child("FilterRule");
      appendText(rule, "Name", r.Name);
      appendText(rule, "Value", r.Value);
    }
  }
  appendText(n, resourceName, resource);
}

template <class T>
T readTarget(const pugi::xml_node& n, std::string T::*resource, const char* resourceName) {
  T t;
  t.ID = childText(n, "Id");
  for (const pugi::xml_node& e : childNodes(n, "Event")) t.Events.emplace_back(e.text().get());
  // The filter is created only if the element is present, so a target without one keeps its filter
  // unset.
  if (pugi::xml_node f = childNode(n, "Filter")) {
    t.Filter = std::make_shared<Filter>();
    for (const pugi::xml_node& r : childNodes(childNode(f, "S3Key"), "FilterRule")) {
      t.Filter->S3Key.FilterRules.push_back({childText(r, "Name"), childText(r, "Value")});
    }
  }
  t.*resource = childText(n, resourceName);
  return t;
}

}  // namespace

std::string Arn::String() const {
  // Empty parts keep their colons, so an ARN without a region has two colons in a row. Removal
  // compares this text exactly, and a stored name must have the same form to match.
  return "arn:" + Partition + ":" + Service + ":" + Region + ":" + AccountID + ":" + Resource;
}

// Keeps at most one rule per name when rules are added this way: a second call with the same name
// overwrites the value in place and does not append.
void Config::addFilterRule(const char* name, const std::string& value) {
  // The word struct is needed because the member called Filter hides the type of the same name
  // inside this class.
  if (!Filter) Filter = std::make_shared<struct Filter>();
  for (FilterRule& r : Filter->S3Key.FilterRules) {
    if (r.Name == name) {
      r.Value = value;
      return;
    }
  }
  Filter->S3Key.FilterRules.push_back({name, value});
}

// Builds the rules that the arguments stand for and compares them with the stored ones. An empty
// prefix or suffix means that no such rule may exist, not that any value will do: a config with
// prefix "a/" and suffix ".jpg" does not equal the pair "a/" and "".
bool Config::Equal(const std::vector<EventType>& events, const std::string& prefix, const std::string& suffix) const {
  std::vector<FilterRule> want;
  if (!prefix.empty()) want.push_back({"prefix", prefix});
  if (!suffix.empty()) want.push_back({"suffix", suffix});
  return EqualEventTypeList(Events, events) && EqualFilterRuleList(rulesOf(*this), want);
}

bool EqualEventTypeList(const std::vector<EventType>& a, const std::vector<EventType>& b) {
  // For lists without repeats, equal sizes and nothing left over from a mean that both hold the
  // same events in any order.
  return a.size() == b.size() && toSet(a).Difference(toSet(b)).IsEmpty();
}

bool EqualFilterRuleList(const std::vector<FilterRule>& a, const std::vector<FilterRule>& b) {
  // Joins each rule into one text, such as "prefix-logs/", so that the string set can compare
  // rules as it does events.
  auto texts = [](const std::vector<FilterRule>& rules) {
    std::vector<std::string> out;
    for (const FilterRule& r : rules) out.push_back(r.Name + "-" + r.Value);
    return out;
  };
  return a.size() == b.size() && toSet(texts(a)).Difference(toSet(texts(b))).IsEmpty();
}

// The three Add methods return false, with the list unchanged, when the target overlaps an
// existing one.
bool Configuration::AddTopic(const Config& c) { return addTarget(TopicConfigs, &TopicConfig::Topic, c); }
bool Configuration::AddQueue(const Config& c) { return addTarget(QueueConfigs, &QueueConfig::Queue, c); }
bool Configuration::AddLambda(const Config& c) { return addTarget(LambdaConfigs, &LambdaConfig::Lambda, c); }
void Configuration::RemoveTopicByArn(const Arn& arn) { removeByArn(TopicConfigs, &TopicConfig::Topic, arn); }
void Configuration::RemoveQueueByArn(const Arn& arn) { removeByArn(QueueConfigs, &QueueConfig::Queue, arn); }
void Configuration::RemoveLambdaByArn(const Arn& arn) { removeByArn(LambdaConfigs, &LambdaConfig::Lambda, arn); }

// The arguments must describe the whole entry: a subset of its events does not match, and single
// events cannot be taken out of an entry this way.
Error Configuration::RemoveTopicByArnEventsPrefixSuffix(const Arn& arn, const std::vector<EventType>& events,
                                                        const std::string& prefix, const std::string& suffix) {
  return removeMatching(TopicConfigs, &TopicConfig::Topic, arn, events, prefix, suffix);
}
Error Configuration::RemoveQueueByArnEventsPrefixSuffix(const Arn& arn, const std::vector<EventType>& events,
                                                        const std::string& prefix, const std::string& suffix) {
  return removeMatching(QueueConfigs, &QueueConfig::Queue, arn, events, prefix, suffix);
}
Error Configuration::RemoveLambdaByArnEventsPrefixSuffix(const Arn& arn, const std::vector<EventType>& events,
                                                         const std::string& prefix, const std::string& suffix) {
  return removeMatching(LambdaConfigs, &LambdaConfig::Lambda, arn, events, prefix, suffix);
}

std::string Configuration::MarshalXML() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("NotificationConfiguration");
  // Targets are grouped by kind, lambdas first, then topics, then queues; within a kind the list
  // order is kept.
  for (const auto& c : LambdaConfigs) marshalTarget(root, "CloudFunctionConfiguration", c, "CloudFunction", c.Lambda);
  for (const auto& c : TopicConfigs) marshalTarget(root, "TopicConfiguration", c, "Topic", c.Topic);
  for (const auto& c : QueueConfigs) marshalTarget(root, "QueueConfiguration", c, "Queue", c.Queue);
  return xmlEncode(doc);
}

Result<Configuration> Configuration::UnmarshalXML(const std::string& body) {
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(xmlDecodeRoot(body, doc, "NotificationConfiguration"));
  Configuration c;
  // One pass over the children sorts them into the three lists, so kinds may be mixed in the
  // document. The order between different kinds is not recorded.
  for (const pugi::xml_node& n : doc.document_element().children()) {
    // Comments and text between the elements are nodes too in pugixml and have to be skipped.
    if (n.type() != pugi::node_element) continue;
    std::string_view name = localName(n.name());
    if (name == "CloudFunctionConfiguration") {
      c.LambdaConfigs.push_back(readTarget(n, &LambdaConfig::Lambda, "CloudFunction"));
    } else if (name == "TopicConfiguration") {
      c.TopicConfigs.push_back(readTarget(n, &TopicConfig::Topic, "Topic"));
    } else if (name == "QueueConfiguration") {
      // Elements with some other name are passed over without an error.
      c.QueueConfigs.push_back(readTarget(n, &QueueConfig::Queue, "Queue"));
    }
  }
  return c;
}

}  // namespace s3client::notification
