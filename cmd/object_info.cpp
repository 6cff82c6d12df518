/*
 * Converts object records to and from JSON, writes the XML form of an object identifier, and reads
 * compression facts from an object's metadata. Each JSON reader first checks that the document is
 * an object, then fills a default record member by member and returns the first error. Members
 * that are missing or null keep their defaults. Wrong member types come back as errors because the
 * helpers catch or avoid the JSON library's exceptions.
 */
#include "cmd/object_info.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace vorerero::cmd {

namespace {

constexpr std::string_view kCompressionKey = "X-Vorerero-Internal-compression";
constexpr std::string_view kActualSizeKey = "X-Vorerero-Internal-actual-size";

// RFC 3339 in UTC with the fraction of the second trimmed of trailing zeros.
std::string formatTime(Time t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch gives day -1 and 86399 seconds, which prints as 23:59:59.
  auto days = floor<std::chrono::days>(ns);
  year_month_day ymd{sys_days{days}};
  auto rest = ns - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  // Half a second is 500000000 ns, which trims to ".5". A nonzero fraction has a nonzero digit, so
  // the search for the last one always finds it; whole seconds get no point at all.
  if (auto frac = rest.count(); frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  out += "Z";
  return out;
}

// Succeeds only when the number fills the whole field: "1x" stops after the first character and is
// refused, as is a field reaching past the end of the text.
bool readInt(std::string_view text, size_t pos, size_t len, int& out) {
  if (pos + len > text.size()) return false;
  auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
  return ec == std::errc() && p == text.data() + pos + len;
}

// Parses RFC 3339 ("2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)").
Result<Time> parseTime(std::string_view text) {
  auto bad = [&] { return Unexpected(errors::Errorf("invalid time \"{}\"", text)); };
  int y, mo, d, h, mi, s;
  // Twenty characters are the 19 of date and time plus at least one for the zone, so the fixed
  // positions checked here and below exist.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':')
    return bad();
  if (!readInt(text, 0, 4, y) || !readInt(text, 5, 2, mo) || !readInt(text, 8, 2, d) || !readInt(text, 11, 2, h) ||
      !readInt(text, 14, 2, mi) || !readInt(text, 17, 2, s))
    return bad();
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds, and the
  // addition below carries it over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, which cuts the fraction to nanoseconds
      // and keeps frac from overflowing.
      if (digits < 9) {
        frac = frac * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".25" is read as 25 with two digits, and seven more
    // steps make it 250000000.
    for (; digits < 9; ++digits) frac *= 10;
  }
  minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    int oh, om;
    if (!readInt(text, pos + 1, 2, oh) || !readInt(text, pos + 4, 2, om)) return bad();
    offset = hours{oh} + minutes{om};
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  // Text after the zone makes the whole time invalid.
  if (pos != text.size()) return bad();
  // The offset is subtracted because local time runs ahead of UTC by that amount: 12:00+02:00
  // becomes 10:00 UTC.
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{frac} - offset;
  // The clock's own resolution may be coarser than nanoseconds, in which case the cast drops the
  // remainder.
  return time_point_cast<Time::duration>(tp);
}

// Reads a member, reporting a wrong shape as an error instead of throwing.
template <class T>
Error readMember(const nlohmann::json& j, const char* key, T& out) {
  // A missing or null member is no error and leaves out untouched, so the caller's initial value
  // acts as the default.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    it->get_to(out);
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("invalid JSON member \"{}\": {}", key, e.what());
  }
  return {};
}

Error readTime(const nlohmann::json& j, const char* key, Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // This check has to come before get_ref below, which throws when the value is not a string.
  if (!it->is_string()) return errors::Errorf("invalid JSON member \"{}\": not a time", key);
  VORERERO_TRY(auto t, parseTime(it->get_ref<const std::string&>()));
  out = t;
  return {};
}

}  // namespace

bool ObjectInfo::IsCompressed() const { return UserDefined.contains(std::string(kCompressionKey)); }

int64_t ObjectInfo::GetActualSize() const {
  auto it = UserDefined.find(std::string(kActualSizeKey));
  if (it == UserDefined.end()) return -1;
  const std::string& v = it->second;
  // from_chars accepts no leading '+', unlike a plain base-10 parse; allow it.
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" leaves nothing to parse. "+-5" would otherwise lose its plus and be read as -5, so
  // a minus after a plus is refused as well.
  if (digits.empty() || (v.front() == '+' && digits.front() == '-')) return -1;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Overflow and trailing characters such as "12k" give -1, the same answer as a missing entry.
  if (ec != std::errc() || p != digits.data() + digits.size()) return -1;
  return n;
}

void to_json(nlohmann::json& j, const ObjectPartInfo& p) {
  j = nlohmann::json{
      {"number", p.Number}, {"name", p.Name}, {"etag", p.ETag}, {"size", p.Size}, {"actualSize", p.ActualSize}};
}

Result<ObjectPartInfo> ObjectPartInfoFromJSON(const nlohmann::json& j) {
  // find() on an array or a number reports every key as missing, so without this check such a
  // document would pass as an all-default record.
  if (!j.is_object()) return Unexpected(errors::New("object part info: not a JSON object"));
  ObjectPartInfo p;
  // The braced list runs all the reads, in order, before the loop looks at the first result. A
  // failed read therefore doesn't stop the later ones, but the half-filled record is dropped.
  for (Error err : {readMember(j, "number", p.Number), readMember(j, "name", p.Name), readMember(j, "etag", p.ETag),
                    readMember(j, "size", p.Size), readMember(j, "actualSize", p.ActualSize)}) {
    if (err) return Unexpected(err);
  }
  return p;
}

void to_json(nlohmann::json& j, const ObjectInfo& o) {
  j = nlohmann::json::object();
  j["Bucket"] = o.Bucket;
  j["Name"] = o.Name;
  j["ModTime"] = formatTime(o.ModTime);
  j["Size"] = o.Size;
  j["IsDir"] = o.IsDir;
  j["ETag"] = o.ETag;
  j["ContentType"] = o.ContentType;
  j["ContentEncoding"] = o.ContentEncoding;
  j["Expires"] = formatTime(o.Expires);
  j["StorageClass"] = o.StorageClass;
  j["UserDefined"] = o.UserDefined;
  j["AccTime"] = formatTime(o.AccTime);
  j["BackendID"] = o.BackendID;
  j["VersionID"] = o.VersionID;
  j["IsLatest"] = o.IsLatest;
  j["IsDeleteMarker"] = o.IsDeleteMarker;
  j["Expiry"] = o.Expiry ? nlohmann::json(formatTime(*o.Expiry)) : nlohmann::json(nullptr);
  // Segments and attributes have no fields of their own yet: one empty
  // object per reference keeps the list's length.
  j["ObjectSegments"] = nlohmann::json::array();
  for (const auto& seg : o.ObjectSegments) {
    j["ObjectSegments"].push_back(seg ? nlohmann::json::object() : nlohmann::json(nullptr));
  }
  j["ExtendedAttrs"] = o.ExtendedAttrs ? nlohmann::json::object() : nlohmann::json(nullptr);
}

Result<ObjectInfo> ObjectInfoFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Unexpected(errors::New("object info: not a JSON object"));
  ObjectInfo o;
  // As for parts, every read runs first and the earliest failing member in this order is the one
  // reported.
  for (Error err : {readMember(j, "Bucket", o.Bucket), readMember(j, "Name", o.Name), readTime(j, "ModTime", o.ModTime),
                    readMember(j, "Size", o.Size), readMember(j, "IsDir", o.IsDir), readMember(j, "ETag", o.ETag),
                    readMember(j, "ContentType", o.ContentType), readMember(j, "ContentEncoding", o.ContentEncoding),
                    readTime(j, "Expires", o.Expires), readMember(j, "StorageClass", o.StorageClass),
                    readMember(j, "UserDefined", o.UserDefined), readTime(j, "AccTime", o.AccTime),
                    readMember(j, "BackendID", o.BackendID), readMember(j, "VersionID", o.VersionID),
                    readMember(j, "IsLatest", o.IsLatest), readMember(j, "IsDeleteMarker", o.IsDeleteMarker)}) {
    if (err) return Unexpected(err);
  }
  // Expiry is handled apart because readTime fills a plain Time: a missing or null member must
  // leave the optional empty, not set it to the epoch.
  if (auto it = j.find("Expiry"); it != j.end() && !it->is_null()) {
    Time t{};
    if (Error err = readTime(j, "Expiry", t)) return Unexpected(err);
    o.Expiry = t;
  }
  if (auto it = j.find("ObjectSegments"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Unexpected(errors::New("invalid JSON member \"ObjectSegments\": not a list"));
    for (const auto& seg : *it) {
      // Only null or not null is carried over: any other value, whatever its content, becomes a
      // new empty segment, so list length and null positions survive a round trip.
      o.ObjectSegments.push_back(seg.is_null() ? nullptr : std::make_shared<objectregistry::ObjectSegment>());
    }
  }
  if (auto it = j.find("ExtendedAttrs"); it != j.end() && !it->is_null()) {
    o.ExtendedAttrs = std::make_shared<objectregistry::ObjectExtAttrs>();
  }
  return o;
}

std::string ObjectIdentifierXML(const ObjectIdentifier& id) {
  // Works on one input character at a time, so the ampersands it writes are not escaped again:
  // "a&<" becomes "a&amp;&lt;".
  auto escape = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&#34;";
          break;
        case '\'':
          out += "&#39;";
          break;
        default:
          out += c;
      }
    }
    return out;
  };
  std::string out = "<Object><Key>" + escape(id.ObjectName) + "</Key>";
  if (!id.VersionID.empty()) out += "<VersionId>" + escape(id.VersionID) + "</VersionId>";
  out += "</Object>";
  return out;
}

// Unlike the XML form, the JSON form writes VersionId even when it is empty.
void to_json(nlohmann::json& j, const ObjectIdentifier& id) {
  j = nlohmann::json{{"Key", id.ObjectName}, {"VersionId", id.VersionID}};
}

// A document without "Key" is accepted and gives an empty ObjectName.
Result<ObjectIdentifier> ObjectIdentifierFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Unexpected(errors::New("object identifier: not a JSON object"));
  ObjectIdentifier id;
  for (Error err : {readMember(j, "Key", id.ObjectName), readMember(j, "VersionId", id.VersionID)}) {
    if (err) return Unexpected(err);
  }
  return id;
}

}  // namespace vorerero::cmd
