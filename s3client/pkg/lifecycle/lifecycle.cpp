/*
 * Converts lifecycle rules to and from their XML document, including the dates inside them.
 * Writing walks the rules in order and hands each part to its own writer, which decides whether an
 * element appears at all; reading checks the root, then builds one rule after another and gives up
 * at the first bad date or number. Both directions work on a local pugixml document and keep no
 * state between calls. A date is held as a UTC instant plus an offset, so parsing subtracts the
 * offset and printing adds it back.
 */
#include "s3client/pkg/lifecycle/lifecycle.h"

#include <fmt/format.h>

#include <cstdio>

#include "pkg/base/utc_time.h"
#include "s3client/xml_decoder.h"

namespace s3client::lifecycle {

namespace {

using vorerero::Error;
using vorerero::Result;
using vorerero::Unexpected;
namespace errors = vorerero::errors;

// Only 0 means unset, so a negative count such as -1 is still written.
void appendDays(pugi::xml_node parent, const char* name, ExpirationDays days) {
  if (days != 0) appendText(parent, name, std::to_string(days));
}

void appendDate(pugi::xml_node parent, const char* name, const ExpirationDate& date) {
  if (!date.IsZero()) appendText(parent, name, date.String());
}

void appendIfSet(pugi::xml_node parent, const char* name, const std::string& text) {
  if (!text.empty()) appendText(parent, name, text);
}

void marshalTag(const Tag& t, pugi::xml_node parent) {
  pugi::xml_node n = parent.append_child("Tag");
  appendIfSet(n, "Key", t.Key);
  appendIfSet(n, "Value", t.Value);
}

// A missing or empty Date gives an unset date and no error; any other text has to parse.
Result<ExpirationDate> readDate(const pugi::xml_node& node) {
  std::string text = childText(node, "Date");
  if (text.empty()) return ExpirationDate{};
  return ExpirationDate::Parse(text);
}

Tag readTag(const pugi::xml_node& node) { return {childText(node, "Key"), childText(node, "Value")}; }

// Fields whose element is absent keep the defaults of a fresh Rule, so each block below runs only
// when its element is there. A date or day count that does not parse fails the whole rule.
Result<Rule> readRule(const pugi::xml_node& n) {
  Rule r;
  r.ID = childText(n, "ID");
  r.Prefix = childText(n, "Prefix");
  r.Status = childText(n, "Status");
  // Prefix, Tag and And are all read if present, although the Filter writer puts out just one of
  // them. A filter holding more than one form therefore changes when it is written again.
  if (pugi::xml_node f = childNode(n, "Filter")) {
    r.RuleFilter.Prefix = childText(f, "Prefix");
    if (pugi::xml_node t = childNode(f, "Tag")) r.RuleFilter.Tag = readTag(t);
    if (pugi::xml_node a = childNode(f, "And")) {
      r.RuleFilter.And.Prefix = childText(a, "Prefix");
      for (const pugi::xml_node& t : childNodes(a, "Tag")) r.RuleFilter.And.Tags.push_back(readTag(t));
    }
  }
  if (pugi::xml_node e = childNode(n, "Expiration")) {
    VORERERO_TRY(r.Expiration.Date, readDate(e));
    VORERERO_TRY(r.Expiration.Days, childInt(e, "Days"));
    r.Expiration.DeleteMarker = childBool(e, "ExpiredObjectDeleteMarker");
  }
  if (pugi::xml_node t = childNode(n, "Transition")) {
    VORERERO_TRY(r.Transition.Date, readDate(t));
    VORERERO_TRY(r.Transition.Days, childInt(t, "Days"));
    r.Transition.StorageClass = childText(t, "StorageClass");
  }
  if (pugi::xml_node x = childNode(n, "NoncurrentVersionExpiration")) {
    VORERERO_TRY(r.NoncurrentVersionExpiration.NoncurrentDays, childInt(x, "NoncurrentDays"));
  }
  if (pugi::xml_node x = childNode(n, "NoncurrentVersionTransition")) {
    VORERERO_TRY(r.NoncurrentVersionTransition.NoncurrentDays, childInt(x, "NoncurrentDays"));
    r.NoncurrentVersionTransition.StorageClass = childText(x, "StorageClass");
  }
  if (pugi::xml_node x = childNode(n, "AbortIncompleteMultipartUpload")) {
    VORERERO_TRY(r.AbortIncompleteMultipartUpload.DaysAfterInitiation, childInt(x, "DaysAfterInitiation"));
  }
  return r;
}

}  // namespace

std::string ExpirationDate::String() const {
  if (!Instant) return "";
  // Adding the offset first makes the printed digits local time: midnight UTC with an offset of
  // 120 minutes prints 02:00:00 followed by +02:00.
  std::string local = vorerero::UTCDateTime(*Instant + Offset);
  if (Offset.count() == 0) return local + "Z";
  // The sign is taken off before dividing, as C++ division and remainder would both come out
  // negative. An offset of -90 becomes 90, then 01 and 30, printed as -01:30.
  const int64_t m = Offset.count() < 0 ? -Offset.count() : Offset.count();
  return fmt::format("{}{}{:02}:{:02}", local, Offset.count() < 0 ? '-' : '+', m / 60, m % 60);
}

// Works from left to right: a fixed 19-character date and time, an optional fraction, then a zone
// that must use up the rest of the text. A missing zone is an error, not taken as UTC.
Result<ExpirationDate> ExpirationDate::Parse(std::string_view text) {
  auto bad = [&] { return Unexpected(errors::Errorf("parsing time \"{}\" as RFC 3339: invalid syntax", text)); };
  // sscanf needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  // %n stores how many characters were consumed. Requiring 19 rejects shortened fields such as
  // "2030-1-02T00:00:00", which takes 18, and ensures that the substr(19) below stays within the
  // text.
  if (std::sscanf(owned.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used != 19) {
    return bad();
  }
  std::string_view rest = text.substr(19);
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // A dot has to be followed by at least one digit, so "00:00:00.Z" fails.
    if (digits == 0) return bad();
    rest.remove_prefix(digits);  // the document form has whole seconds only
  }
  std::chrono::minutes offset{0};
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    // The zone is the last six characters, so the final five are the hours and minutes without the
    // sign. They are read from the owned copy because it is terminated.
    if (std::sscanf(owned.c_str() + (text.size() - 5), "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return bad();
    offset = std::chrono::minutes((oh * 60 + om) * (rest[0] == '-' ? -1 : 1));
  } else {
    return bad();
  }
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() checks the day against its month and year, so month 13 or 30 February fails here. A
  // seconds value of 60 is rejected too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  const sys_seconds local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  // The digits are local time, so the offset is subtracted to reach UTC: 02:00:00+02:00 is stored
  // as 00:00:00 with an offset of 120 minutes. String() does the reverse.
  return ExpirationDate{local - offset, offset};
}

void MarshalXML(const Filter& f, pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.append_child(name);
  if (!f.And.IsEmpty()) {
    pugi::xml_node a = n.append_child("And");
    appendIfSet(a, "Prefix", f.And.Prefix);
    for (const Tag& t : f.And.Tags) marshalTag(t, a);
  } else if (!f.Tag.IsEmpty()) {
    marshalTag(f.Tag, n);
  } else {
    appendText(n, "Prefix", f.Prefix);
  }
}

void MarshalXML(const Expiration& e, pugi::xml_node parent, const char* name) {
  // This return has to come before append_child, or an empty element would stay in the document.
  // The writers below follow the same order.
  if (e.IsNull()) return;
  pugi::xml_node n = parent.append_child(name);
  appendDate(n, "Date", e.Date);
  appendDays(n, "Days", e.Days);
  if (e.DeleteMarker) appendText(n, "ExpiredObjectDeleteMarker", "true");
}

void MarshalXML(const Transition& t, pugi::xml_node parent, const char* name) {
  if (t.IsNull()) return;
  pugi::xml_node n = parent.append_child(name);
  appendDate(n, "Date", t.Date);
  appendIfSet(n, "StorageClass", t.StorageClass);
  appendDays(n, "Days", t.Days);
}

void MarshalXML(const NoncurrentVersionExpiration& x, pugi::xml_node parent, const char* name) {
  if (x.IsDaysNull()) return;
  appendDays(parent.append_child(name), "NoncurrentDays", x.NoncurrentDays);
}

void MarshalXML(const NoncurrentVersionTransition& x, pugi::xml_node parent, const char* name) {
  if (x.IsDaysNull()) return;
  pugi::xml_node n = parent.append_child(name);
  appendIfSet(n, "StorageClass", x.StorageClass);
  appendDays(n, "NoncurrentDays", x.NoncurrentDays);
}

void MarshalXML(const AbortIncompleteMultipartUpload& a, pugi::xml_node parent, const char* name) {
  if (a.IsDaysNull()) return;
  appendDays(parent.append_child(name), "DaysAfterInitiation", a.DaysAfterInitiation);
}

std::string Configuration::MarshalXML() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("LifecycleConfiguration");
  for (const Rule& r : Rules) {
    pugi::xml_node n = root.append_child("Rule");
    // The namespace has to be spelled out: inside this member function the name MarshalXML finds
    // the member, which hides the free functions.
    lifecycle::MarshalXML(r.AbortIncompleteMultipartUpload, n, "AbortIncompleteMultipartUpload");
    lifecycle::MarshalXML(r.Expiration, n, "Expiration");
    // ID and Status are written even when empty, while the rule's own Prefix is left out when
    // empty.
    appendText(n, "ID", r.ID);
    lifecycle::MarshalXML(r.RuleFilter, n, "Filter");
    lifecycle::MarshalXML(r.NoncurrentVersionExpiration, n, "NoncurrentVersionExpiration");
    lifecycle::MarshalXML(r.NoncurrentVersionTransition, n, "NoncurrentVersionTransition");
    appendIfSet(n, "Prefix", r.Prefix);
    appendText(n, "Status", r.Status);
    lifecycle::MarshalXML(r.Transition, n, "Transition");
  }
  return xmlEncode(doc);
}

Result<Configuration> Configuration::UnmarshalXML(const std::string& body) {
  pugi::xml_document doc;
  // The root is checked first, so the loop below only sees the children of a
  // LifecycleConfiguration element.
  VORERERO_RETURN_IF_ERROR(xmlDecodeRoot(body, doc, "LifecycleConfiguration"));
  Configuration c;
  for (const pugi::xml_node& n : childNodes(doc.document_element(), "Rule")) {
    // One bad rule fails the whole call; the rules read before it are not returned.
    VORERERO_TRY(Rule r, readRule(n));
    c.Rules.push_back(std::move(r));
  }
  return c;
}

}  // namespace s3client::lifecycle
