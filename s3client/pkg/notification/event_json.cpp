// The JSON lines of a listening stream, decoded as standard JSON records
// are: member names without regard to case, unknown members ignored.
#include <nlohmann/json.hpp>

#include "pkg/base/ascii.h"
#include "s3client/pkg/notification/notification.h"

namespace s3client::notification {

namespace {

using json = nlohmann::json;

// The first member whose value has the wrong type; reading goes on
// without it and the line fails at the end.
struct typeErrors {
  // Empty means that no error was seen, which is what DecodeInfo tests at the end.
  std::string first;
  void add(std::string_view name) {
    // Later names are ignored, so the message names the mismatch met first in reading order.
    if (first.empty()) first = name;
  }
};

// Scans the members one by one because the library's own lookup is case-sensitive. A null value
// counts as absent, so it is never a type error. The pointer leads into obj and is valid only
// while obj lives.
const json* member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (vorerero::ascii::EqualFold(it.key(), name)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

// An absent, null or wrongly typed member leaves out as it was; only the wrong type is recorded.
// The overloads below do the same.
void read(typeErrors& errs, const json& obj, std::string_view name, std::string& out) {
  if (const json* v = member(obj, name)) {
    if (!v->is_string()) return errs.add(name);
    out = v->get<std::string>();
  }
}

void read(typeErrors& errs, const json& obj, std::string_view name, int64_t& out) {
  if (const json* v = member(obj, name)) {
    // A number written with a fraction or exponent, such as 1.0, is held as a floating-point value
    // and counts as the wrong type.
    if (!v->is_number_integer()) return errs.add(name);
    out = v->get<int64_t>();
  }
}

void read(typeErrors& errs, const json& obj, std::string_view name, std::map<std::string, std::string>& out) {
  if (const json* v = member(obj, name)) {
    if (!v->is_object()) return errs.add(name);
    for (auto it = v->begin(); it != v->end(); ++it) {
      // A null inside the map is a type error, unlike a null for the map itself. Entries copied
      // before the bad one stay in out, but the line fails as a whole, so callers never see them.
      if (!it->is_string()) return errs.add(name);
      out[it.key()] = it->get<std::string>();
    }
  }
}

const json& object(typeErrors& errs, const json& obj, std::string_view name) {
  static const json kEmpty = json::object();
  const json* v = member(obj, name);
  if (v == nullptr) return kEmpty;
  if (!v->is_object()) {
    errs.add(name);
    return kEmpty;
  }
  return *v;
}

void readIdentity(typeErrors& errs, const json& j, identity& out) { read(errs, j, "principalId", out.PrincipalID); }

Event readEvent(typeErrors& errs, const json& j) {
  Event e;
  if (!j.is_object()) {
    // An array element has no name of its own, so the error is reported under the name of the
    // array.
    errs.add("Records");
    return e;
  }
  read(errs, j, "eventVersion", e.EventVersion);
  read(errs, j, "eventSource", e.EventSource);
  read(errs, j, "awsRegion", e.AwsRegion);
  read(errs, j, "eventTime", e.EventTime);
  read(errs, j, "eventName", e.EventName);
  readIdentity(errs, object(errs, j, "userIdentity"), e.UserIdentity);
  read(errs, j, "requestParameters", e.RequestParameters);
  read(errs, j, "responseElements", e.ResponseElements);
  // When "s3" is missing this is the shared empty object, and the bucket and object lookups below
  // then yield empty objects too, leaving their fields at the defaults.
  const json& s3 = object(errs, j, "s3");
  read(errs, s3, "s3SchemaVersion", e.S3.SchemaVersion);
  read(errs, s3, "configurationId", e.S3.ConfigurationID);
  const json& b = object(errs, s3, "bucket");
  read(errs, b, "name", e.S3.Bucket.Name);
  readIdentity(errs, object(errs, b, "ownerIdentity"), e.S3.Bucket.OwnerIdentity);
  read(errs, b, "arn", e.S3.Bucket.ARN);
  const json& o = object(errs, s3, "object");
  read(errs, o, "key", e.S3.Object.Key);
  read(errs, o, "size", e.S3.Object.Size);
  read(errs, o, "eTag", e.S3.Object.ETag);
  read(errs, o, "contentType", e.S3.Object.ContentType);
  read(errs, o, "userMetadata", e.S3.Object.UserMetadata);
  read(errs, o, "versionId", e.S3.Object.VersionID);
  read(errs, o, "sequencer", e.S3.Object.Sequencer);
  const json& src = object(errs, j, "source");
  read(errs, src, "host", e.Source.Host);
  read(errs, src, "port", e.Source.Port);
  read(errs, src, "userAgent", e.Source.UserAgent);
  return e;
}

}  // namespace

vorerero::Result<Info> DecodeInfo(std::string_view line) {
  // With exceptions off, a syntax error gives a discarded value, which has to be tested before
  // anything else is done with j.
  json j = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return vorerero::Unexpected(vorerero::errors::New("invalid JSON in a notification line"));
  if (!j.is_object()) return vorerero::Unexpected(vorerero::errors::New("a notification line is not a JSON object"));
  typeErrors errs;
  Info info;
  // A line without records is not an error and gives an Info with an empty list.
  if (const json* records = member(j, "Records")) {
    if (records->is_array()) {
      for (const json& r : *records) info.Records.push_back(readEvent(errs, r));
    } else {
      errs.add("Records");
    }
  }
  // Checked only after all records are read. If "size" holds the text "12", the message names the
  // member "size", and none of the records are returned.
  if (!errs.first.empty()) {
    return vorerero::Unexpected(
        vorerero::errors::Errorf("notification line: member \"{}\" has the wrong type", errs.first));
  }
  return info;
}

}  // namespace s3client::notification
