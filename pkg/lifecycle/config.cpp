#include "pkg/lifecycle/config.h"

#include <charconv>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>

#include "pkg/xml/read.h"

namespace vorerero::lifecycle {

const Error ErrActionNotImplemented = errors::New("lifecycle action not implemented");

namespace {

using xml::LocalName;

Error invalid(std::string_view why) { return errors::Errorf("invalid lifecycle configuration: {}", why); }

bool positiveInt(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return !text.empty() && ec == std::errc() && p == text.data() + text.size() && v > 0;
}

// The lifecycle actions S3 defines besides the abort of uploads.
bool isOtherAction(std::string_view name) {
  return name == "Expiration" || name == "Transition" || name == "NoncurrentVersionExpiration" ||
         name == "NoncurrentVersionTransition";
}

Error checkRule(const pugi::xml_node& rule, std::set<std::string>& ids) {
  int aborts = 0;
  bool hasStatus = false;
  for (const pugi::xml_node& c : rule.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "ID") {
      std::string id = c.child_value();
      if (id.size() > 255) return invalid("rule ID longer than 255 characters");
      if (!id.empty() && !ids.insert(id).second) return invalid("rule ID must be unique");
    } else if (name == "Status") {
      std::string_view status = c.child_value();
      if (status != "Enabled" && status != "Disabled") return invalid("rule status must be Enabled or Disabled");
      hasStatus = true;
    } else if (name == "AbortIncompleteMultipartUpload") {
      ++aborts;
      pugi::xml_node days;
      for (const pugi::xml_node& d : c.children()) {
        if (d.type() == pugi::node_element && LocalName(d) == "DaysAfterInitiation") days = d;
      }
      if (!days || !positiveInt(days.child_value())) return invalid("DaysAfterInitiation must be a positive integer");
    } else if (isOtherAction(name)) {
      return errors::Errorf("lifecycle action {}: {}", name, ErrActionNotImplemented);
    } else if (name != "Prefix" && name != "Filter") {
      return invalid("unsupported rule element " + std::string(name));
    }
  }
  if (!hasStatus) return invalid("rule without Status");
  if (aborts != 1) return invalid("a rule needs exactly one AbortIncompleteMultipartUpload action");
  return {};
}

}  // namespace

Result<Config> ParseConfig(std::string_view document) {
  pugi::xml_document doc;
  if (Error err = xml::Parse(doc, document)) return Unexpected(invalid(err.Message()));
  pugi::xml_node root = doc.document_element();
  if (LocalName(root) != "LifecycleConfiguration") return Unexpected(invalid("root must be LifecycleConfiguration"));
  size_t rules = 0;
  std::set<std::string> ids;
  for (const pugi::xml_node& c : root.children()) {
    if (c.type() != pugi::node_element) continue;
    if (LocalName(c) != "Rule") return Unexpected(invalid("unsupported element " + std::string(LocalName(c))));
    if (++rules > maxRules) return Unexpected(invalid("more than 1000 rules"));
    if (Error err = checkRule(c, ids)) return Unexpected(err);
  }
  if (rules == 0) return Unexpected(invalid("no rule"));
  std::ostringstream out;
  root.print(out, "", pugi::format_raw);
  return Config{.XML = out.str()};
}

}  // namespace vorerero::lifecycle
