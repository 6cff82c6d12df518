/*
 * Turns a segment's storage configuration into JSON text and back, and derives a few values from
 * loaded records. Reading parses the text, then hands the Tarnel and Encryption objects to their
 * own parsers, which fetch numbers, text and bytes through two typed readers. A missing or null
 * member keeps the struct's default, while one of the wrong type ends the parse with an error
 * naming it. Both directions spell out the member names, so a rename must be made in both.
 */
#include "pkg/objectregistry/records.h"

#include <nlohmann/json.hpp>

#include "pkg/base/encoding.h"

namespace vorerero::objectregistry {

namespace {

using nlohmann::json;

// Bytes as Go writes a byte slice: standard base64, null when empty.
json bytesJSON(const std::string& b) {
  if (b.empty()) return nullptr;
  // Raw bytes may not be valid UTF-8, which dump refuses by throwing, so they travel as base64: 01
  // 02 becomes "AQI=".
  return encoding::Base64Encode(b);
}

Error invalid(std::string_view what) { return errors::Errorf("invalid segment config: {}", what); }

// Reads member key of j into out when present and not null.
template <class T>
Error member(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // bool comes first because it is an integral type too; in the next branch a JSON true would fail
  // is_number_integer.
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return invalid(key);
    out = it->get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) return invalid(key);
    out = it->get<T>();
  } else {
    if (!it->is_string()) return invalid(key);
    out = it->get<std::string>();
  }
  return {};
}

// Lets member check for a string, then decodes it; text that is not base64, such as "!", is
// reported under the same key.
Error bytesMember(const json& j, const char* key, std::string& out) {
  std::string text;
  VORERERO_RETURN_IF_ERROR(member(j, key, text));
  auto decoded = encoding::Base64Decode(text);
  if (!decoded) return invalid(key);
  out = std::move(*decoded);
  return {};
}

Result<TarnelConfig> parseTarnel(const json& j) {
  if (!j.is_object()) return Unexpected(invalid("Tarnel"));
  TarnelConfig t;
  // The braced list runs all five reads before the loop looks at a result, so the first error in
  // list order is returned and the partly filled t is dropped.
  for (Error e : {member(j, "K", t.K), member(j, "M", t.M), member(j, "Profile", t.Profile),
                  member(j, "DiscardDataShards", t.DiscardDataShards), bytesMember(j, "Coder", t.Coder)})
    if (e) return Unexpected(e);
  return t;
}

Result<EncryptionConfig> parseEncryption(const json& j) {
  if (!j.is_object()) return Unexpected(invalid("Encryption"));
  EncryptionConfig c;
  for (Error e : {member(j, "Cipher", c.Cipher), member(j, "MasterKeyID", c.MasterKeyID),
                  member(j, "MasterKeySource", c.MasterKeySource), bytesMember(j, "ContentKey", c.ContentKey)})
    if (e) return Unexpected(e);
  if (auto it = j.find("Parts"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Unexpected(invalid("Parts"));
    for (const json& p : *it) {
      if (!p.is_object()) return Unexpected(invalid("Parts"));
      EncPart part;
      for (Error e : {member(p, "Number", part.Number), member(p, "Size", part.Size)})
        if (e) return Unexpected(e);
      c.Parts.push_back(part);
    }
  }
  return c;
}

}  // namespace

std::string String(DispersalMethod m) {
  switch (m) {
    case DispersalMethod::None:
      return "none";
    case DispersalMethod::Replication:
      return "replication";
    case DispersalMethod::Kolvi:
      return "kolvi";
  }
  return "unknown";
}

std::string SegmentConfigJSON(const SegmentConfig& c) {
  json j = json::object();
  // Stored as the enumerator's number, so renumbering DispersalMethod would change the meaning of
  // rows already written.
  j["Dispersal"] = static_cast<int>(c.Dispersal);
  if (c.Tarnel) {
    const TarnelConfig& t = *c.Tarnel;
    j["Tarnel"] = {{"K", t.K},
                   {"M", t.M},
                   {"Profile", t.Profile},
                   {"DiscardDataShards", t.DiscardDataShards},
                   {"Coder", bytesJSON(t.Coder)}};
  }
  if (c.Encryption) {
    const EncryptionConfig& e = *c.Encryption;
    // Stays null without parts, which parseEncryption skips; the first push_back turns it into an
    // array.
    json parts = nullptr;
    for (const EncPart& p : e.Parts) parts.push_back({{"Number", p.Number}, {"Size", p.Size}});
    j["Encryption"] = {{"Cipher", e.Cipher},
                       {"MasterKeyID", e.MasterKeyID},
                       {"MasterKeySource", e.MasterKeySource},
                       {"ContentKey", bytesJSON(e.ContentKey)},
                       {"Parts", parts}};
  }
  return j.dump();
}

Result<SegmentConfig> ParseSegmentConfig(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, caught by the next check.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Unexpected(invalid("not a JSON object"));
  SegmentConfig c;
  int dispersal = 0;
  VORERERO_RETURN_IF_ERROR(member(j, "Dispersal", dispersal));
  c.Dispersal = static_cast<DispersalMethod>(dispersal);
  if (auto it = j.find("Tarnel"); it != j.end() && !it->is_null()) {
    VORERERO_TRY(c.Tarnel, parseTarnel(*it));
  }
  if (auto it = j.find("Encryption"); it != j.end() && !it->is_null()) {
    VORERERO_TRY(c.Encryption, parseEncryption(*it));
  }
  return c;
}

Result<int64_t> SegmentInstance::ActualSize() const {
  // This branch does not touch Segment, so it works without one loaded; an empty Parts gives 0.
  if (Config.Encryption) {
    int64_t n = 0;
    for (const EncPart& p : Config.Encryption->Parts) n += p.Size;
    return n;
  }
  if (!Segment) return Unexpected(errors::Errorf("segment instance {}: segment not loaded", ID));
  return Segment->Size;
}

std::map<int, MultipartUploadPart> MultipartUploadInfo::Parts() const {
  std::map<int, MultipartUploadPart> parts;
  // A later entry with the same PartNumber overwrites the earlier one, and the map iterates in
  // ascending part number whatever the list's order.
  for (const MultipartUploadPart& p : UploadedParts) parts[p.PartNumber] = p;
  return parts;
}

}  // namespace vorerero::objectregistry
