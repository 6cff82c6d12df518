/*
 * Turns the metadata record into JSON text and back, and derives an object's public information
 * from it. Writing goes through Marshal, which builds the text by hand, and then replaces the file
 * under the caller's lock. Reading loads the whole file, checks the version first and only then
 * fills the record, each member being extracted by its own parse of the same bytes. The parsers
 * are lenient about member types and about bytes after the first JSON value, so the version check
 * is what rejects a file. ToObjectInfo also edits the record's Meta, so a record marshalled after
 * it differs from the one read.
 */
#include "cmd/fs/fs_meta.h"

#include <ctime>
#include <sstream>

#include "cmd/bucket_metadata.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/fs/json_record.h"
#include "cmd/fs_paths.h"
#include "cmd/logger/logger.h"
#include "cmd/metadata_keys.h"
#include "cmd/object_api_input_checks.h"
#include "cmd/object_names.h"
#include "cmd/utc_now.h"
#include "pkg/base/encoding.h"
#include "pkg/base/http_text.h"
#include "pkg/mimedb/mimedb.h"

namespace vorerero::cmd::fs {

namespace {

// Values that are not strings are taken as their JSON text: the number 102 reads as "102", which
// no version check accepts, and null reads as empty.
std::string valueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Fractions are cut off (5.9 gives 5) and a string may have text behind its digits ("12ab" gives
// 12). Strings without leading digits or out of range make stoll throw and read as 0, as do
// booleans, null and containers.
int64_t valueInt(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// The result points into j, so callers keep the parsed value in a local for as long as they use
// it. A discarded parse is not an object and gives nullptr as well.
const nlohmann::json* member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Expires is stored as the client sent it, and earlier stores read it with
// strptime's leniency (one-digit days, full names, any case): such stored
// values keep their meaning.
std::optional<Time> storedLenientDate(const std::string& s) {
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops where the format ends; text left over after "GMT" makes the date invalid.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm takes the fields as UTC, where mktime would shift them by the local zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace

// Reads with the stream operator because it stops after the first value; json::parse on the whole
// text would reject trailing bytes. A failure comes back as a discarded value, not as an
// exception.
nlohmann::json parseFirstValue(std::string_view data) {
  std::istringstream in{std::string(data)};
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return j;
}

Result<nlohmann::json> loadJSONRecord(const lock::File& f) {
  VORERERO_TRY(auto data, readWhole(f));
  nlohmann::json j = parseFirstValue(data);
  if (j.is_discarded()) return Unexpected(errors::Errorf("{}: no JSON record", f.Name()));
  return j;
}

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = encoding::UTF8SequenceLen(s, i);
    // Length 0 marks an invalid byte. One byte is skipped for each replacement, so a valid
    // character right behind it is still read properly.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Valid multi-byte characters are copied as they are, not escaped.
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

bool fsMetaV1::IsValid() const { return Version == "1.0.0" || Version == "1.0.1" || Version == "1.0.2"; }

fsMetaV1 newFSMetaV1(Metadata meta) {
  fsMetaV1 m;
  m.Version = std::string(fsMetaVersion);
  m.Meta = std::move(meta);
  return m;
}

// "photo.JPG" gives ".JPG" and "a.tar.gz" gives ".gz", while "a.d/file" gives nothing because its
// last dot belongs to a directory.
std::string objectExtension(std::string_view object) {
  size_t dot = object.rfind('.');
  if (dot == std::string_view::npos) return "";
  if (object.find('/', dot) != std::string_view::npos) return "";
  return std::string(object.substr(dot));
}

ObjectInfo fsMetaV1::ToObjectInfo(const std::string& bucket, const std::string& object, const FileInfo* fi) {
  auto ct = Meta.find("content-type");
  if (ct == Meta.end() || ct->second.empty()) Meta["content-type"] = mimedb::TypeByExtension(objectExtension(object));
  // Comes after the extension lookup so that it overrides both the guessed and the stored content
  // type of a directory object.
  if (!object.empty() && object.back() == '/') {
    Meta["etag"] = std::string(emptyETag);
    Meta["content-type"] = "application/octet-stream";
  }
  ObjectInfo oi;
  oi.Bucket = bucket;
  oi.Name = object;
  oi.ModTime = Time{};
  if (fi != nullptr) {
    oi.ModTime = fi->ModTime;
    oi.Size = fi->Size;
    // The size the filesystem gives for a directory, such as 4096, says nothing about the object
    // and is replaced by 0.
    if (fi->IsDir()) {
      oi.Size = 0;
      oi.IsDir = true;
    }
  }
  // "md5Sum" wins over "etag" when a record has both.
  if (auto it = Meta.find("md5Sum"); it != Meta.end()) {
    oi.ETag = it->second;
  } else if (auto et = Meta.find("etag"); et != Meta.end()) {
    oi.ETag = et->second;
  }
  oi.ContentType = Meta["content-type"];
  if (auto it = Meta.find("content-encoding"); it != Meta.end()) oi.ContentEncoding = it->second;
  auto sc = Meta.find("x-amz-storage-class");
  oi.StorageClass = sc != Meta.end() ? sc->second : "STANDARD";
  if (auto it = Meta.find("expires"); it != Meta.end()) {
    // The strict form is tried first, then the older lenient one; if neither fits, as with
    // "tomorrow", Expires keeps its default.
    if (auto t = httptext::ParseDate(it->second)) {
      oi.Expires = *t;
    } else if (auto stored = storedLenientDate(it->second)) {
      oi.Expires = *stored;
    }
  }
  // Must follow the read of the storage class above. It comes before the copy into UserDefined, so
  // the default class does not appear there; any other class does.
  if (sc != Meta.end() && sc->second == "STANDARD") Meta.erase(sc);
  // These keys are already returned in fields of their own. They are left out of UserDefined,
  // while "content-type" stays in.
  static constexpr std::string_view kDropped[] = {"md5Sum", "etag", "expires"};
  oi.UserDefined = cleanMetadataKeys(Meta, kDropped);
  oi.Parts = Parts;
  return oi;
}

int fsMetaV1::ObjectPartIndex(int64_t number) const {
  for (size_t i = 0; i < Parts.size(); ++i) {
    if (Parts[i].Number == number) return static_cast<int>(i);
  }
  return -1;
}

void fsMetaV1::AddObjectPart(int64_t number, const std::string& name, const std::string& etag, int64_t size) {
  ObjectPartInfo part{.Number = number, .Name = name, .ETag = etag, .Size = size, .ActualSize = 0};
  // Replacing in place cannot disturb the order, as the number is the same. A number thus occurs
  // once, and Parts stays sorted for the position-by-position comparison in isPartsSame.
  if (int i = ObjectPartIndex(number); i >= 0) {
    Parts[static_cast<size_t>(i)] = std::move(part);
    return;
  }
  Parts.push_back(std::move(part));
  std::stable_sort(Parts.begin(), Parts.end(), byObjectPartNumber{});
}

// The members are appended by hand because nlohmann::json sorts object keys by default, which
// would put "checksum" before "version".
std::string fsMetaV1::Marshal() const {
  std::string out = "{\"version\":";
  appendJSONString(out, Version);
  out += ",\"checksum\":{\"algorithm\":";
  appendJSONString(out, Checksum.Algorithm);
  out += ",\"blocksize\":" + std::to_string(Checksum.Blocksize) + ",\"hashes\":";
  // An empty list is written as null, not as [].
  if (Checksum.Hashes.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < Checksum.Hashes.size(); ++i) {
      if (i > 0) out += ',';
      appendJSONString(out, encoding::HexEncode(Checksum.Hashes[i]));
    }
    out += ']';
  }
  out += '}';
  if (!Meta.empty()) {
    out += ",\"meta\":{";
    bool first = true;
    for (const auto& [k, v] : Meta) {
      if (!first) out += ',';
      first = false;
      appendJSONString(out, k);
      out += ':';
      appendJSONString(out, v);
    }
    out += '}';
  }
  if (!Parts.empty()) {
    out += ",\"parts\":[";
    for (size_t i = 0; i < Parts.size(); ++i) {
      const ObjectPartInfo& p = Parts[i];
      if (i > 0) out += ',';
      out += "{\"number\":" + std::to_string(p.Number) + ",\"name\":";
      appendJSONString(out, p.Name);
      out += ",\"etag\":";
      appendJSONString(out, p.ETag);
      out += ",\"size\":" + std::to_string(p.Size) + ",\"actualSize\":" + std::to_string(p.ActualSize) + "}";
    }
    out += ']';
  }
  out += '}';
  return out;
}

Result<int64_t> fsMetaV1::WriteTo(lock::File& f, bool sync) const {
  if (Error err = f.Rewrite(Marshal(), sync)) return Unexpected(err);
  VORERERO_TRY(auto st, f.Stat());
  return static_cast<int64_t>(st.st_size);
}

Result<std::string> readWhole(const lock::File& f) {
  VORERERO_TRY(auto st, f.Stat());
  std::string data(static_cast<size_t>(st.st_size), '\0');
  VORERERO_TRY(auto n, f.ReadAt(data, 0));
  // ReadAt may return less than the size seen by Stat, if the file shrank in between; the unread
  // zero bytes are cut off.
  data.resize(n);
  return data;
}

Result<int64_t> fsMetaV1::ReadFrom(const Context& ctx, const lock::File& f) {
  auto data = readWhole(f);
  if (!data) {
    logger::LogIf(ctx, data.error());
    return Unexpected(data.error());
  }
  if (data->empty()) {
    logger::LogIf(ctx, errEOF);
    return Unexpected(errEOF);
  }
  std::string version = parseFSVersion(*data);
  // The version is tested on a separate record so that this one stays untouched until the check
  // has passed. Nothing after the assignments below can fail. Checksum is not read from the file.
  fsMetaV1 probe;
  probe.Version = version;
  if (!probe.IsValid()) {
    // A copy, so the file tag goes to this log entry only and not to the rest of the request.
    logger::ReqInfo info = *logger::GetReqInfo(ctx);
    info.AppendTags("file", f.Name());
    logger::LogIf(logger::SetReqInfo(ctx, std::move(info)), errCorruptedFormat);
    return Unexpected(errCorruptedFormat);
  }
  Version = std::move(version);
  Parts = parseFSPartsArray(*data);
  Meta = parseFSMetaMap(*data);
  return static_cast<int64_t>(data->size());
}

std::string parseFSVersion(std::string_view data) {
  const nlohmann::json j = parseFirstValue(data);
  const nlohmann::json* v = member(j, "version");
  return v ? valueText(*v) : "";
}

Metadata parseFSMetaMap(std::string_view data) {
  const nlohmann::json j = parseFirstValue(data);
  Metadata out;
  const nlohmann::json* m = member(j, "meta");
  if (m == nullptr || !m->is_object()) return out;
  // Nested values are kept as their JSON text, so {"a":[1]} gives "[1]" for "a".
  for (auto it = m->begin(); it != m->end(); ++it) out[it.key()] = valueText(it.value());
  return out;
}

std::vector<ObjectPartInfo> parseFSPartsArray(std::string_view data) {
  const nlohmann::json j = parseFirstValue(data);
  std::vector<ObjectPartInfo> out;
  const nlohmann::json* parts = member(j, "parts");
  if (parts == nullptr || !parts->is_array()) return out;
  // Entries keep the file's order. One that is not an object still adds a part with default
  // values, because member() finds nothing in it.
  for (const nlohmann::json& p : *parts) {
    ObjectPartInfo part;
    if (const auto* v = member(p, "number")) part.Number = valueInt(*v);
    if (const auto* v = member(p, "name")) part.Name = valueText(*v);
    if (const auto* v = member(p, "etag")) part.ETag = valueText(*v);
    if (const auto* v = member(p, "size")) part.Size = valueInt(*v);
    if (const auto* v = member(p, "actualSize")) part.ActualSize = valueInt(*v);
    out.push_back(std::move(part));
  }
  return out;
}

bool isPartsSame(const std::vector<ObjectPartInfo>& uploaded, const std::vector<CompletePart>& completed) {
  if (uploaded.size() != completed.size()) return false;
  for (size_t i = 0; i < uploaded.size(); ++i) {
    if (uploaded[i].Number != completed[i].PartNumber || uploaded[i].ETag != completed[i].ETag) return false;
  }
  return true;
}

}  // namespace vorerero::cmd::fs
