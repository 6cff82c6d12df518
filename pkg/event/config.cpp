/*
 * Turns the XML of a queue element into a Queue and back, checks it against a region and a target
 * list, and derives the rules that match object names. The UnmarshalXML methods share one path:
 * unmarshal parses the text, a reader builds a fresh value from the root's children, and only a
 * complete value reaches the destination. readQueue hands an S3Key to readRuleList, which hands a
 * FilterRule to readRule, and the first error ends the whole read. ToRulesMap goes from the stored
 * rules through Pattern and NewPattern to a RulesMap.
 */
#include "pkg/event/config.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "pkg/base/utf8.h"
#include "pkg/event/errors.h"
#include "pkg/event/target_list.h"
#include "pkg/xml/read.h"

namespace vorerero::event {

namespace {

using xml::ChildText;
using xml::LocalName;

// The name is compared exactly, so "Prefix" is refused. It is checked before the value, so a rule
// with both wrong reports its name.
Result<FilterRule> readRule(const pugi::xml_node& n) {
  FilterRule r{ChildText(n, "Name"), ChildText(n, "Value")};
  if (r.Name != "prefix" && r.Name != "suffix") return Unexpected(ErrInvalidFilterName{.FilterName = r.Name});
  if (Error err = ValidateFilterRuleValue(r.Value)) return Unexpected(err);
  return r;
}

// Elements with other names are skipped, so an element without a FilterRule gives an empty list
// and no error.
Result<FilterRuleList> readRuleList(const pugi::xml_node& n) {
  FilterRuleList out;
  bool prefix = false, suffix = false;
  for (const pugi::xml_node& c : n.children()) {
    if (c.type() != pugi::node_element || LocalName(c) != "FilterRule") continue;
    VORERERO_TRY(auto rule, readRule(c));
    if (rule.Name == "prefix") {
      if (prefix) return Unexpected(ErrFilterNamePrefix{});
      prefix = true;
    } else {
      if (suffix) return Unexpected(ErrFilterNameSuffix{});
      suffix = true;
    }
    out.Rules.push_back(std::move(rule));
  }
  return out;
}

// Children may come in any order, and unknown ones are ignored. A repeated "Id" or "Queue" keeps
// the last, and without "Queue" the ARN stays empty.
Result<Queue> readQueue(const pugi::xml_node& n) {
  Queue q;
  for (const pugi::xml_node& c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "Id") {
      q.ID = c.child_value();
    } else if (name == "Filter") {
      for (const pugi::xml_node& k : c.children()) {
        if (k.type() != pugi::node_element || LocalName(k) != "S3Key") continue;
        VORERERO_TRY(auto rules, readRuleList(k));
        q.Filter.RuleList = std::move(rules);
      }
    } else if (name == "Event") {
      VORERERO_TRY(auto ev, ParseName(c.child_value()));
      q.Events.push_back(ev);
    } else if (name == "Queue") {
      VORERERO_TRY(auto arn, parseARN(c.child_value()));
      q.ARN = std::move(arn);
    }
  }
  if (q.Events.empty()) return Unexpected(errors::New("missing event name(s)"));
  // Names are compared as written, before expansion: "s3:ObjectCreated:*" beside
  // "s3:ObjectCreated:Put" passes, while Put twice is refused.
  for (size_t i = 0; i < q.Events.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (q.Events[i] == q.Events[j]) return Unexpected(ErrDuplicateEventName{.EventName = String(q.Events[i])});
    }
  }
  return q;
}

// Reads xml's root with read and assigns the result to dest on success.
template <class T, class Read>
Error unmarshal(std::string_view text, T& dest, Read&& read) {
  pugi::xml_document doc;
  if (Error err = xml::Parse(doc, text)) return err;
  // The reader gets the root whatever its name is. An error leaves here, before dest is touched.
  VORERERO_TRY(auto v, read(doc.document_element()));
  dest = std::move(v);
  return {};
}

void appendText(pugi::xml_node parent, const char* name, const std::string& text) {
  parent.append_child(name).text().set(text.c_str());
}

}  // namespace

Error ValidateFilterRuleValue(std::string_view value) {
  bool bad = value.size() > 1024 || !utf8::Valid(value) || value.find('\\') != std::string_view::npos;
  // Walks the components between slashes: "a/../b" gives "a", then "..", which ends the loop as
  // bad.
  for (std::string_view rest = value; !bad;) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    bad = part == "." || part == "..";
    // The last component has no slash after it. Without this break, npos + 1 would wrap to 0,
    // nothing would be removed and the loop would not end.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (bad) return ErrInvalidFilterValue{.FilterValue = std::string(value)};
  return {};
}

std::string NewPattern(std::string_view prefix, std::string_view suffix) {
  std::string pattern;
  if (!prefix.empty()) {
    pattern = prefix;
    if (!prefix.ends_with('*')) pattern += '*';
  }
  if (!suffix.empty()) {
    if (!suffix.starts_with('*')) pattern += '*';
    pattern += suffix;
  }
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      out += '*';
      // Steps over the second star of the pair just written as one.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

Error FilterRule::UnmarshalXML(std::string_view xml) { return unmarshal(xml, *this, readRule); }

Error FilterRuleList::UnmarshalXML(std::string_view xml) { return unmarshal(xml, *this, readRuleList); }

std::string FilterRuleList::Pattern() const {
  std::string prefix, suffix;
  // A name other than "prefix" counts as the suffix here; readRule lets only these two names in.
  for (const FilterRule& r : Rules) (r.Name == "prefix" ? prefix : suffix) = r.Value;
  return NewPattern(prefix, suffix);
}

Error Queue::UnmarshalXML(std::string_view xml) { return unmarshal(xml, *this, readQueue); }

std::string Queue::MarshalXML(std::string_view elementName) const {
  pugi::xml_document doc;
  pugi::xml_node q = doc.append_child(std::string(elementName).c_str());
  appendText(q, "Id", ID);
  pugi::xml_node filter = q.append_child("Filter");
  // "Filter" is written even when empty, "S3Key" only with rules.
  if (!Filter.RuleList.Rules.empty()) {
    pugi::xml_node key = filter.append_child("S3Key");
    for (const FilterRule& r : Filter.RuleList.Rules) {
      pugi::xml_node rule = key.append_child("FilterRule");
      appendText(rule, "Name", r.Name);
      appendText(rule, "Value", r.Value);
    }
  }
  for (Name e : Events) appendText(q, "Event", String(e));
  appendText(q, "Queue", ARN.String());
  struct sink : pugi::xml_writer {
    std::string out;
    // pugixml may hand over the output in several pieces, so each is appended.
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  } w;
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return w.out;
}

// An ARN without a region fails against any set region until SetRegion fills it in.
Error Queue::Validate(std::string_view region, const TargetList& targetList) const {
  if (!region.empty() && region != ARN.region) return ErrUnknownRegion{.Region = ARN.region};
  if (!targetList.Exists(ARN)) return ErrARNNotFound{.ARN = ARN.String()};
  return {};
}

RulesMap Queue::ToRulesMap() const {
  std::string pattern = Filter.RuleList.Pattern();
  // Rules whose values are empty also end here and match like an absent filter.
  if (pattern.empty()) pattern = "*";
  RulesMap out;
  out.add(Events, pattern, ARN);
  return out;
}

void to_json(nlohmann::json& j, const Queue& q) {
  nlohmann::json rules = nlohmann::json::array();
  for (const FilterRule& r : q.Filter.RuleList.Rules) rules.push_back({{"Name", r.Name}, {"Value", r.Value}});
  nlohmann::json filter = nlohmann::json::object();
  if (!rules.empty()) filter["S3Key"] = {{"Rules", rules}};
  nlohmann::json events = nlohmann::json::array();
  for (Name e : q.Events) events.push_back(String(e));
  // The cast selects the text form of TargetID instead of the ARN's own.
  j = {{"Id", q.ID}, {"Filter", filter}, {"Event", events}, {"ARN", static_cast<const TargetID&>(q.ARN).String()}};
}

}  // namespace vorerero::event
