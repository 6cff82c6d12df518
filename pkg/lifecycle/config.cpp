/*
 * Turns a lifecycle document into a Config, accepting one action, the abort of incomplete
 * multipart uploads, and writes a Config as XML or JSON. ParseConfig checks the encoding, the
 * root's name and its name space, decodes the rules and ends with Validate, so it returns no
 * config that Validate refuses. Unsupported elements are recorded while decoding, as flags or a
 * count, so that validateRule can name them in its refusal. JSON is the stored form, and
 * ConfigFromJSON reads it back without validating.
 */
#include "pkg/lifecycle/config.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "pkg/base/utf8.h"
#include "pkg/xml/read.h"

namespace vorerero::lifecycle {

const Error ErrActionNotImplemented = errors::New("lifecycle action not implemented");

namespace {

using xml::LocalName;

// The root's name space: its prefix's xmlns attribute, or xmlns itself.
std::string_view namespaceOf(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const size_t colon = name.find(':');
  // For a root named s3:LifecycleConfiguration this looks up xmlns:s3, for one without a prefix
  // plain xmlns. A missing attribute gives an empty view; otherwise the view points into the
  // document and must not outlive it.
  std::string attr = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  return n.attribute(attr.c_str()).value();
}

Result<int64_t> decodeDays(std::string_view text) {
  // Surrounding white space is XML's, not the number's.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  // std::from_chars takes a minus sign but no plus, so " +7 " is cut down to "7" before it is
  // parsed.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "7d" parses as 7 but stops before the d and is refused. Values
  // beyond 64 bits are refused through ec. Zero and negative numbers pass here and are left to
  // validateRule.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    return Unexpected(errors::Errorf("DaysAfterInitiation: not a 64-bit integer: \"{}\"", text));
  }
  return v;
}

// Whether text holds only characters that XML 1.0 allows: the parser
// decodes character references to C0 controls, which the stored rules
// would then carry into every document written from them.
bool xmlText(std::string_view text) {
  // Works on bytes, not characters: the bytes of multi-byte UTF-8 sequences are 0x80 and above, so
  // they pass.
  return std::ranges::all_of(text, [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u >= 0x20 || u == '\t' || u == '\n' || u == '\r';
  });
}

// Collects what the rule contains without judging it. Unknown elements are ignored, and when ID,
// Status or Prefix is repeated the last one wins.
Result<Rule> decodeRule(const pugi::xml_node& node) {
  Rule r;
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "ID") {
      r.ID = c.child_value();
      // ID is the one free text that can survive validation, since Status must be one of two words
      // and Prefix must be empty; hence the check is made here alone.
      if (!xmlText(r.ID)) return Unexpected(errors::New("lifecycle rule ID holds a character XML does not allow"));
    } else if (name == "Status") {
      r.Status = c.child_value();
    } else if (name == "Prefix") {
      r.Prefix = c.child_value();
    } else if (name == "Filter") {
      // Counted without looking inside, because any filter leads to a refusal and XML and JSON
      // write back just the number.
      ++r.Filters;
    } else if (name == "Expiration") {
      r.Expiration = true;
    } else if (name == "Transition") {
      r.Transition = true;
    } else if (name == "NoncurrentVersionExpiration") {
      r.NoncurrentVersionExpiration = true;
    } else if (name == "NoncurrentVersionTransition") {
      r.NoncurrentVersionTransition = true;
    } else if (name == "ExpiredObjectDeleteMarker") {
      r.ExpiredObjectDeleteMarker = true;
    } else if (name == "AbortIncompleteMultipartUpload") {
      AbortIncompleteMultipartUpload a;
      for (const pugi::xml_node& d : c.children()) {
        if (d.type() != pugi::node_element || LocalName(d) != "DaysAfterInitiation") continue;
        // A malformed number ends decoding at once, so it is reported ahead of anything Validate
        // would find in the same document.
        VORERERO_TRY(a.DaysAfterInitiation, decodeDays(d.child_value()));
      }
      r.AbortIncompleteMultipartUpload = a;
    }
  }
  return r;
}

bool namesOtherAction(const Rule& r) {
  return r.Expiration || r.Transition || r.NoncurrentVersionExpiration || r.NoncurrentVersionTransition ||
         r.ExpiredObjectDeleteMarker;
}

// A refusal of an action the system does not carry out: the table's text,
// matching ErrActionNotImplemented.
struct actionRefusal {
  std::string text;
  std::string Message() const { return text; }
  bool Is(const Error& target) const { return target == ErrActionNotImplemented; }
};
Error notImplemented(std::string_view message) { return actionRefusal{std::string(message)}; }

// The order decides which error the caller sees. Prefix, filters and status come first with plain
// errors, so a rule that has both a prefix and an Expiration does not match
// ErrActionNotImplemented.
Error validateRule(const Rule& r) {
  if (!r.Prefix.empty()) return errors::New("lifecycle rule prefix not supported");
  if (r.Filters > 0) return errors::New("lifecycle rule filters not supported");
  if (r.Status != "Enabled" && r.Status != "Disabled") return errors::New("unknown rule status");
  if (!r.AbortIncompleteMultipartUpload) {
    std::string_view m = "only lifecycle AbortIncompleteMultipartUpload supported";
    // A rule with just an Expiration asks for an action that is not carried out, and its error
    // matches ErrActionNotImplemented. A rule naming no action at all gets the same text as a
    // plain error.
    return namesOtherAction(r) ? notImplemented(m) : errors::New(std::string(m));
  }
  // From here on the rule does have the supported action, so each refusal names the extra one that
  // stands beside it.
  if (r.Transition) return notImplemented("lifecycle Transition not supported");
  if (r.Expiration) return notImplemented("lifecycle Expiration not supported");
  if (r.NoncurrentVersionExpiration) return notImplemented("lifecycle NoncurrentVersionExpiration not supported");
  if (r.NoncurrentVersionTransition) return notImplemented("lifecycle NoncurrentVersionTransition not supported");
  if (r.ExpiredObjectDeleteMarker) return notImplemented("lifecycle ExpiredObjectDeleteMarker not supported");
  if (r.AbortIncompleteMultipartUpload->DaysAfterInitiation <= 0) {
    return errors::New("DaysAfterInitiation must be positive");
  }
  return {};
}

void text(pugi::xml_node parent, const char* name, const std::string& value) {
  // The text node is added even for an empty value, so the element is written with an opening and
  // a closing tag.
  parent.append_child(name).append_child(pugi::node_pcdata).set_value(value.c_str());
}

void empty(pugi::xml_node parent, const char* name, bool present) {
  if (present) parent.append_child(name);
}

}  // namespace

Error Config::Validate() const {
  // Checked before the rules themselves, so an overlong list is reported as such whatever its
  // rules hold.
  if (Rules.size() > maxRules) return errors::New("too many lifecycle rules");
  for (const Rule& r : Rules) VORERERO_RETURN_IF_ERROR(validateRule(r));
  return {};
}

std::string Config::XML() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("LifecycleConfiguration");
  root.append_attribute("xmlns").set_value(std::string(kS3Namespace).c_str());
  for (const Rule& r : Rules) {
    pugi::xml_node n = root.append_child("Rule");
    text(n, "ID", r.ID);
    text(n, "Status", r.Status);
    text(n, "Prefix", r.Prefix);
    // Two filters are written as two empty Filter elements, since their content was not kept.
    for (int i = 0; i < r.Filters; ++i) n.append_child("Filter");
    empty(n, "Expiration", r.Expiration);
    empty(n, "Transition", r.Transition);
    empty(n, "NoncurrentVersionExpiration", r.NoncurrentVersionExpiration);
    empty(n, "NoncurrentVersionTransition", r.NoncurrentVersionTransition);
    if (r.AbortIncompleteMultipartUpload) {
      text(n.append_child("AbortIncompleteMultipartUpload"), "DaysAfterInitiation",
           std::to_string(r.AbortIncompleteMultipartUpload->DaysAfterInitiation));
    }
    empty(n, "ExpiredObjectDeleteMarker", r.ExpiredObjectDeleteMarker);
  }
  std::ostringstream out;
  // Prints from the root element without indentation or line breaks, so the result carries no XML
  // declaration.
  root.print(out, "", pugi::format_raw);
  return out.str();
}

std::string Config::JSON() const {
  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  // An empty object that marks an element as present; ConfigFromJSON tests for the key, not for
  // its content.
  const auto record = nlohmann::ordered_json::object();
  for (const Rule& r : Rules) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (!r.ID.empty()) j["ID"] = r.ID;
    if (!r.Status.empty()) j["Status"] = r.Status;
    if (!r.Prefix.empty()) j["Prefix"] = r.Prefix;
    // This constructor makes an array of that many copies: two filters give [{},{}], and
    // ConfigFromJSON gets the count back from the array's size.
    if (r.Filters > 0) j["Filter"] = nlohmann::ordered_json(static_cast<size_t>(r.Filters), record);
    if (r.Expiration) j["Expiration"] = record;
    if (r.Transition) j["Transition"] = record;
    if (r.NoncurrentVersionExpiration) j["NoncurrentVersionExpiration"] = record;
    if (r.NoncurrentVersionTransition) j["NoncurrentVersionTransition"] = record;
    if (r.AbortIncompleteMultipartUpload) {
      j["AbortIncompleteMultipartUpload"] = {
          {"DaysAfterInitiation", r.AbortIncompleteMultipartUpload->DaysAfterInitiation}};
    }
    if (r.ExpiredObjectDeleteMarker) j["ExpiredObjectDeleteMarker"] = record;
    rules.push_back(std::move(j));
  }
  // The key is written even without rules, giving {"Rules":[]}.
  return nlohmann::ordered_json{{"Rules", std::move(rules)}}.dump();
}

Result<Config> ConfigFromJSON(std::string_view text) {
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    Config c;
    auto rules = j.find("Rules");
    // A missing or null list is a config without rules, not an error.
    if (rules == j.end() || rules->is_null()) return c;
    for (const nlohmann::json& rj : *rules) {
      Rule r;
      // JSON() leaves out empty strings, so an absent key reads back as empty. A value of another
      // type throws and ends in the handler below.
      r.ID = rj.value("ID", "");
      r.Status = rj.value("Status", "");
      r.Prefix = rj.value("Prefix", "");
      if (auto f = rj.find("Filter"); f != rj.end() && f->is_array()) r.Filters = static_cast<int>(f->size());
      r.Expiration = rj.contains("Expiration");
      r.Transition = rj.contains("Transition");
      r.NoncurrentVersionExpiration = rj.contains("NoncurrentVersionExpiration");
      r.NoncurrentVersionTransition = rj.contains("NoncurrentVersionTransition");
      r.ExpiredObjectDeleteMarker = rj.contains("ExpiredObjectDeleteMarker");
      if (auto a = rj.find("AbortIncompleteMultipartUpload"); a != rj.end() && a->is_object()) {
        // A missing day count becomes 0, which Validate would refuse as not positive.
        r.AbortIncompleteMultipartUpload = AbortIncompleteMultipartUpload{a->value("DaysAfterInitiation", int64_t{0})};
      }
      c.Rules.push_back(std::move(r));
    }
    return c;
  } catch (const nlohmann::json::exception& e) {
    // Covers both text that is not JSON and JSON whose values have the wrong types, so neither
    // leaves this function as an exception.
    return Unexpected(errors::Errorf("stored lifecycle configuration: {}", e.what()));
  }
}

Result<Config> ParseConfig(std::string_view document) {
  // The parser passes any bytes through, but the stored form is JSON, whose
  // encoder throws on text that is not UTF-8.
  if (!utf8::Valid(document)) return Unexpected(errors::New("lifecycle configuration is not UTF-8"));
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(xml::Parse(doc, document));
  pugi::xml_node root = doc.document_element();
  if (LocalName(root) != "LifecycleConfiguration") {
    return Unexpected(errors::Errorf("expected element LifecycleConfiguration, found {}", LocalName(root)));
  }
  if (namespaceOf(root) != kS3Namespace) {
    return Unexpected(errors::Errorf("LifecycleConfiguration must be in the name space {}", kS3Namespace));
  }
  Config c;
  for (const pugi::xml_node& n : root.children()) {
    if (n.type() != pugi::node_element || LocalName(n) != "Rule") continue;
    // Beyond the limit the document is refused anyway: decode no further.
    if (c.Rules.size() > maxRules) break;
    VORERERO_TRY(Rule r, decodeRule(n));
    c.Rules.push_back(std::move(r));
  }
  // The loop breaks with maxRules + 1 rules held, so the count is still over the limit here and
  // the document is refused. Breaking at maxRules would let a document that is too long pass as a
  // shortened one.
  VORERERO_RETURN_IF_ERROR(c.Validate());
  return c;
}

}  // namespace vorerero::lifecycle
