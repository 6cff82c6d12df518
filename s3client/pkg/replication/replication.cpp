/*
 * Builds, edits, removes and serializes the replication rules of a Config. Flat Options pass
 * through small parsers for priority, status, tags, filter and destination into a local Rule,
 * which is validated on its own and then compared with the rules already held. Only after that
 * does a member of Config change, which is how a refused edit leaves it as it was. The XML side is
 * separate: it copies fields to and from elements and runs none of those checks, so they belong to
 * the editing operations alone.
 */
#include "s3client/pkg/replication/replication.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <pugixml.hpp>

#include "pkg/base/random.h"
#include "pkg/base/utf8.h"
#include "s3client/xml_decoder.h"

namespace s3client::replication {

namespace {

using vorerero::Error;
using vorerero::Result;
using vorerero::Unexpected;
namespace errors = vorerero::errors;

// Tag limits count code points, not bytes: a two-byte "é" counts as one.
size_t codePoints(std::string_view s) { return vorerero::utf8::Runes(s).size(); }

// The number of parts is the number of colons plus one. "arn:aws:s3:::dst" has five colons, so 6
// parts; "dst" and the empty string both give 1.
size_t arnParts(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), ':')) + 1; }

Result<int64_t> parsePriority(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text: "12x" parses as 12 but stops before the "x". A value too
  // large for int64_t is reported through ec. A leading "-" is accepted, so negative priorities
  // get past this point.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Unexpected(errors::Errorf("parsing priority \"{}\": not a decimal integer", text));
  }
  return v;
}

// "enable" / "disable" (and "" when allowEmpty) to a status.
Result<std::string> toStatus(const std::string& opt, bool allowEmpty, const char* message) {
  // The caller supplies the message because AddRule and EditRule word the same failure
  // differently.
  if (opt == "enable") return std::string("Enabled");
  if (opt == "disable" || (allowEmpty && opt.empty())) return std::string("Disabled");
  return Unexpected(errors::New(message));
}

// A filter takes one of three shapes: empty, a lone Tag, or And. A prefix goes into And even
// without tags, so "docs/" alone becomes And{"docs/", {}} and leaves Filter.Prefix empty.
Filter buildFilter(const std::string& prefix, const std::vector<Tag>& tags) {
  Filter f{.Prefix = prefix};
  if (prefix.empty() && tags.size() == 1) {
    f.Tag = tags[0];
  } else if (tags.size() > 1 || !prefix.empty()) {
    // Once And is filled the other two fields must be empty, since Filter::Validate refuses And
    // next to a Prefix or a Tag.
    f.And = {prefix, tags};
    f.Prefix.clear();
    f.Tag = {};
  }
  return f;
}

Result<std::string> destinationBucket(const std::string& dest) {
  // The colon count picks the case: 6 parts are returned unchanged, 1 part is taken as a plain
  // bucket name and gets the resource prefix, and "a:b" with 2 parts is refused.
  const size_t parts = arnParts(dest);
  if (parts == 6) return dest;
  if (parts == 1) return "arn:aws:s3:::" + dest;
  return Unexpected(errors::New("destination bucket needs to be in Arn format"));
}

// 20 characters of digits and lower-case letters.
std::string newRuleID() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string raw = vorerero::random::Bytes(20);
  std::string id;
  // The cast matters where char is signed, since a negative index would read outside the alphabet.
  // Byte 200 gives 200 % 36 = 20, the letter "k".
  for (char c : raw) id += kAlphabet[static_cast<unsigned char>(c) % 36];
  return id;
}

// AddRule and EditRule share these two errors, so a conflict reads the same from both.
const Error errPriorityUnique =
    errors::New("Priority must be unique. Replication configuration already has a rule with this priority");
const Error errSameDestination = errors::New("The destination bucket must be same for all rules");

void appendIfSet(pugi::xml_node parent, const char* name, const std::string& text) {
  if (!text.empty()) appendText(parent, name, text);
}

void marshalTag(pugi::xml_node parent, const Tag& t) {
  // The element is created before its children are considered, so an empty tag is still written,
  // as an empty Tag element.
  pugi::xml_node n = parent.append_child("Tag");
  appendIfSet(n, "Key", t.Key);
  appendIfSet(n, "Value", t.Value);
}

Tag readTag(const pugi::xml_node& n) { return {childText(n, "Key"), childText(n, "Value")}; }

// Expects a fresh Rule, because the And tags are appended to what r holds. Priority is read last
// as the one step that can fail, so the text fields are already filled when an error is returned.
Error readRule(const pugi::xml_node& n, Rule& r) {
  r.ID = childText(n, "ID");
  r.Status = childText(n, "Status");
  r.DeleteMarkerReplication.Status = childText(childNode(n, "DeleteMarkerReplication"), "Status");
  r.DeleteReplication.Status = childText(childNode(n, "DeleteReplication"), "Status");
  pugi::xml_node d = childNode(n, "Destination");
  r.Destination = {childText(d, "Bucket"), childText(d, "StorageClass")};
  pugi::xml_node f = childNode(n, "Filter");
  r.Filter.Prefix = childText(f, "Prefix");
  r.Filter.Tag = readTag(childNode(f, "Tag"));
  pugi::xml_node a = childNode(f, "And");
  r.Filter.And.Prefix = childText(a, "Prefix");
  for (const pugi::xml_node& t : childNodes(a, "Tag")) r.Filter.And.Tags.push_back(readTag(t));
  VORERERO_TRY(r.Priority, childInt(n, "Priority"));
  return {};
}

}  // namespace

Error Tag::Validate() const {
  // The key needs 1 to 128 code points; the value may be empty and goes up to 256.
  if (Key.empty() || codePoints(Key) > 128) return errors::New("Invalid Tag Key");
  if (codePoints(Value) > 256) return errors::New("Invalid Tag Value");
  return {};
}

Error Filter::Validate() const {
  // At most one of And, Prefix and Tag may be set. Tag counts as set by its key alone, so a value
  // without a key does not conflict here.
  if ((!And.isEmpty() && (!Prefix.empty() || !Tag.IsEmpty())) || (!Prefix.empty() && !Tag.IsEmpty())) {
    return errors::New("Invalid filter");
  }
  if (!Tag.IsEmpty()) return Tag.Validate();
  return {};
}

Error Rule::Validate() const {
  if (ID.size() > 255) return errors::New("ID must be less than 255 characters");
  if (Status.empty()) return errors::New("status cannot be empty");
  if (Status != "Enabled" && Status != "Disabled")
    return errors::New("status must be set to either Enabled or Disabled");
  VORERERO_RETURN_IF_ERROR(Filter.Validate());
  // Zero is a valid priority. A negative one is tolerated on a Disabled rule only.
  if (Priority < 0 && Status == "Enabled") return errors::New("Priority must be set for the rule");
  return {};
}

// Looks in both places because buildFilter moves a prefix into And. EditRule relies on this to
// tell whether the prefix changes.
std::string Rule::Prefix() const { return Filter.Prefix.empty() ? Filter.And.Prefix : Filter.Prefix; }

std::string Rule::Tags() const {
  std::vector<Tag> tags = Filter.And.Tags;
  // The single Tag may be empty; its String() is then "", so a rule without tags gives "".
  if (tags.empty()) tags.push_back(Filter.Tag);
  std::string out;
  for (const Tag& t : tags) {
    if (!out.empty()) out += '&';
    out += t.String();
  }
  return out;
}

std::vector<Tag> Options::Tags() const {
  std::vector<Tag> tags;
  size_t start = 0;
  // A trailing "&" ends the loop without adding a tag: for "a=1&" start becomes 4, the size of the
  // string. Pieces are copied as written, with no percent-decoding.
  while (start < TagString.size()) {
    size_t amp = TagString.find('&', start);
    std::string_view piece(TagString.data() + start, (amp == std::string::npos ? TagString.size() : amp) - start);
    if (piece.empty()) break;
    size_t eq = piece.find('=');
    tags.push_back(eq == std::string_view::npos
                       ? Tag{std::string(piece), ""}
                       : Tag{std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1))});
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return tags;
}

Error Config::AddRule(const Options& opts) {
  VORERERO_TRY(int64_t priority, parsePriority(opts.Priority));
  // The role is shared by the whole configuration, so once it is set a further rule has to name
  // the same one.
  if (!Role.empty() && opts.RoleArn != Role) {
    return errors::New("Role ARN does not match existing configuration");
  }
  VORERERO_TRY(std::string status, toStatus(opts.RuleStatus, false, "Rule state should be either [enable|disable]"));
  Rule rule{.ID = opts.ID.empty() ? newRuleID() : opts.ID, .Status = status, .Priority = priority};
  rule.Filter = buildFilter(opts.Prefix, opts.Tags());
  const std::string role = opts.RoleArn.empty() ? Role : opts.RoleArn;
  if (role.empty()) return errors::New("Role ARN required");
  // "arn:aws:iam::1:role/replicate" has five colons and passes with 6 parts.
  if (arnParts(role) != 6) return errors::New("invalid format for replication Arn");
  VORERERO_TRY(rule.Destination.Bucket, destinationBucket(opts.DestBucket));
  rule.Destination.StorageClass = opts.StorageClass;
  // On adding, an empty option means Disabled, so both delete statuses hold a value in an added
  // rule.
  VORERERO_TRY(rule.DeleteMarkerReplication.Status,
               toStatus(opts.ReplicateDeleteMarkers, true, "ReplicateDeleteMarkers should be either enable|disable"));
  VORERERO_TRY(rule.DeleteReplication.Status,
               toStatus(opts.ReplicateDeletes, true, "ReplicateDeletes should be either enable|disable"));
  VORERERO_RETURN_IF_ERROR(rule.Validate());
  // Keeps priorities and IDs unique and the destination common to all rules. The first conflicting
  // rule decides the error, with priority tested before destination and ID.
  for (const Rule& r : Rules) {
    if (r.Priority == rule.Priority) return errPriorityUnique;
    if (r.Destination.Bucket != rule.Destination.Bucket) return errSameDestination;
    if (r.ID == rule.ID) return errors::New("A rule exists with this ID");
  }
  // Only a rule that is added brings its role.
  Role = role;
  Rules.push_back(std::move(rule));
  return {};
}

Error Config::EditRule(const Options& opts) {
  if (opts.ID.empty()) return errors::New("Rule ID missing");
  auto it = std::find_if(Rules.begin(), Rules.end(), [&](const Rule& r) { return r.ID == opts.ID; });
  if (it == Rules.end()) {
    return errors::Errorf("Rule with ID {} not found in replication configuration", opts.ID);
  }
  // All changes go to this copy; the stored rule is replaced only after the last check.
  Rule rule = *it;
  // Prefix has no "is set" flag, so an empty one asks for the prefix to be removed. A caller who
  // wants to keep it must pass the current value.
  if (opts.IsTagSet || opts.Prefix != rule.Prefix()) {
    std::vector<Tag> tags;
    if (opts.IsTagSet) {
      // With IsTagSet and an empty TagString this yields no tags, which clears those of the rule.
      tags = opts.Tags();
    } else if (!rule.Filter.And.Tags.empty()) {
      tags = rule.Filter.And.Tags;
    } else if (!rule.Filter.Tag.IsEmpty()) {
      // A rule without tags keeps none: an empty Tag in And is refused by servers.
      tags = {rule.Filter.Tag};
    }
    rule.Filter = buildFilter(opts.Prefix, tags);
  }
  if (!opts.RuleStatus.empty()) {
    VORERERO_TRY(rule.Status, toStatus(opts.RuleStatus, false, "Rule state should be either [enable|disable]"));
  }
  // Here an empty option keeps the current status, unlike in AddRule, where it means Disabled.
  if (!opts.ReplicateDeleteMarkers.empty()) {
    VORERERO_TRY(
        rule.DeleteMarkerReplication.Status,
        toStatus(opts.ReplicateDeleteMarkers, false, "ReplicateDeleteMarkers state should be either [enable|disable]"));
  }
  if (!opts.ReplicateDeletes.empty()) {
    VORERERO_TRY(rule.DeleteReplication.Status,
                 toStatus(opts.ReplicateDeletes, false, "ReplicateDeletes state should be either [enable|disable]"));
  }
  // The flag separates clearing the storage class (set and empty) from leaving it alone.
  if (opts.IsSCSet) rule.Destination.StorageClass = opts.StorageClass;
  if (!opts.Priority.empty()) {
    VORERERO_TRY(rule.Priority, parsePriority(opts.Priority));
  }
  if (!opts.DestBucket.empty()) {
    VORERERO_TRY(rule.Destination.Bucket, destinationBucket(opts.DestBucket));
  }
  VORERERO_RETURN_IF_ERROR(rule.Validate());
  // Compared with the other rules only: the edited rule's old destination
  // must not stop a one-rule configuration from moving.
  for (auto r = Rules.begin(); r != Rules.end(); ++r) {
    if (r == it) continue;
    // IDs are not compared, since an edit cannot change the ID.
    if (r->Priority == rule.Priority) return errPriorityUnique;
    if (r->Destination.Bucket != rule.Destination.Bucket) return errSameDestination;
  }
  *it = std::move(rule);
  return {};
}

Error Config::RemoveRule(const Options& opts) {
  // The remaining rules are collected aside, so either refusal below leaves Rules untouched.
  std::vector<Rule> kept;
  for (const Rule& r : Rules) {
    if (r.ID != opts.ID) kept.push_back(r);
  }
  // An equal size means that nothing matched. This comes first, so an empty configuration reports
  // "not found" and not the last-rule error.
  if (kept.size() == Rules.size()) return errors::Errorf("Rule with ID {} not found", opts.ID);
  if (kept.empty()) return errors::New("Replication configuration should have at least one rule");
  Rules = std::move(kept);
  return {};
}

std::string Config::MarshalXML() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("ReplicationConfiguration");
  for (const Rule& r : Rules) {
    pugi::xml_node n = root.append_child("Rule");
    appendIfSet(n, "ID", r.ID);
    // appendText writes its element even for empty text, where appendIfSet would drop it.
    appendText(n, "Status", r.Status);
    appendText(n, "Priority", std::to_string(r.Priority));
    appendText(n.append_child("DeleteMarkerReplication"), "Status", r.DeleteMarkerReplication.Status);
    appendText(n.append_child("DeleteReplication"), "Status", r.DeleteReplication.Status);
    pugi::xml_node d = n.append_child("Destination");
    appendText(d, "Bucket", r.Destination.Bucket);
    appendIfSet(d, "StorageClass", r.Destination.StorageClass);
    pugi::xml_node f = n.append_child("Filter");
    appendText(f, "Prefix", r.Filter.Prefix);
    pugi::xml_node a = f.append_child("And");
    appendIfSet(a, "Prefix", r.Filter.And.Prefix);
    for (const Tag& t : r.Filter.And.Tags) marshalTag(a, t);
    marshalTag(f, r.Filter.Tag);
  }
  appendText(root, "Role", Role);
  return xmlEncode(doc);
}

// Rules are appended to out, so pass an empty Config to get just the document's content. The root
// is checked before out is touched.
Error Config::UnmarshalXML(const std::string& body, Config& out) {
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(xmlDecodeRoot(body, doc, "ReplicationConfiguration"));
  out.Role = childText(doc.document_element(), "Role");
  for (const pugi::xml_node& n : childNodes(doc.document_element(), "Rule")) {
    // The rule is added before it is read, so one that fails halfway stays in out as the last
    // entry.
    out.Rules.emplace_back();
    VORERERO_RETURN_IF_ERROR(readRule(n, out.Rules.back()));
  }
  return {};
}

}  // namespace s3client::replication
