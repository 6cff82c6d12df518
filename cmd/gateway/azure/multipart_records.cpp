/*
 * Builds and parses the names of multipart bookkeeping objects and turns their contents into JSON
 * and back. An upload's records share one prefix made from the upload ID and a hash of the object
 * name: one record describes the upload and the others are numbered by part. Encoders write a
 * fixed key order and null for empty collections. Decoders accept missing fields, and turn the
 * JSON library's exceptions into error results so that none leaves these functions.
 */
#include "cmd/gateway/azure/multipart_records.h"

#include <map>
#include <nlohmann/json.hpp>

#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/azure/azure_objects.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/random.h"

namespace vorerero::cmd::azure {

using OrderedJson = nlohmann::ordered_json;

Result<std::string> getAzureUploadID() { return encoding::HexEncode(random::Bytes(8)); }

Error checkAzureUploadID(const std::string& uploadID) {
  // The length test is needed because hex of another even length decodes as well. Passing both
  // tests also keeps "/" and "." out of the ID part of record names.
  if (uploadID.size() != 16 || !encoding::HexDecode(uploadID)) return MalformedUploadID{.UploadID = uploadID};
  return {};
}

std::string getAzureMetadataPartPrefix(const std::string& uploadID, const std::string& object) {
  // The hash has a fixed 64 characters, so the slashes or the length of an object name cannot
  // change the shape of the path.
  return std::string(kHiddenPrefix) + "multipart/v1/" + uploadID + "." + encoding::HexEncode(digest::SHA256(object));
}

// The two name builders take the object first, while getAzureMetadataPartPrefix takes the upload
// ID first. All are strings, so the compiler will not notice swapped arguments.
std::string getAzureMetadataObjectName(const std::string& object, const std::string& uploadID) {
  return getAzureMetadataPartPrefix(uploadID, object) + "/azure.json";
}

std::string getAzureMetadataPartName(const std::string& object, const std::string& uploadID, int64_t partNumber) {
  return getAzureMetadataPartPrefix(uploadID, object) + "/" + std::to_string(partNumber);
}

Result<int64_t> parseAzurePart(const std::string& name, const std::string& partPrefix) {
  std::string_view rest = name;
  // A name without the prefix is parsed as it stands, so "12" alone also gives 12.
  if (rest.starts_with(partPrefix + "/")) rest.remove_prefix(partPrefix.size() + 1);
  int64_t n = 0;
  // Eighteen digits are at most 999999999999999999, which fits int64_t, so the loop below cannot
  // overflow.
  if (rest.empty() || rest.size() > 18) return Unexpected(errors::Errorf("invalid part record name {}", name));
  for (char c : rest) {
    // The upload record "azure.json" under the same prefix fails here on its first letter and is
    // not taken for a part.
    if (c < '0' || c > '9') return Unexpected(errors::Errorf("invalid part record name {}", name));
    n = n * 10 + (c - '0');
  }
  if (n <= 0) return Unexpected(errors::Errorf("invalid part record name {}", name));
  return n;
}

std::string encodeUploadRecord(const azureMultipartMetadata& m) {
  OrderedJson j;
  j["name"] = m.Name;
  if (m.Metadata.empty()) {
    j["metadata"] = nullptr;
  } else {
    // ordered_json keeps insertion order, so the keys are sorted beforehand to give equal metadata
    // the same bytes.
    std::map<std::string, std::string> sorted(m.Metadata.begin(), m.Metadata.end());
    OrderedJson meta = OrderedJson::object();
    for (const auto& [k, v] : sorted) meta[k] = v;
    j["metadata"] = std::move(meta);
  }
  return j.dump();
}

Result<azureMultipartMetadata> decodeUploadRecord(const std::string& json) {
  try {
    auto j = nlohmann::json::parse(json);
    azureMultipartMetadata m;
    m.Name = j.value("name", std::string());
    // Null or missing metadata leaves the map empty, which matches what the encoder writes for an
    // empty one.
    if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
      // A value that is not a string throws, and the whole record is then refused.
      for (const auto& [k, v] : it->items()) m.Metadata[k] = v.get<std::string>();
    }
    return m;
  } catch (const std::exception& e) {
    return Unexpected(errors::Errorf("{}", e.what()));
  }
}

std::string encodePartRecord(const partMetadataV1& p) {
  OrderedJson j;
  j["version"] = p.Version;
  // The capital in "Size" is part of the stored form; decodePartRecord looks for this exact
  // spelling.
  j["Size"] = p.Size;
  j["blockIDs"] = p.BlockIDs.empty() ? OrderedJson(nullptr) : OrderedJson(p.BlockIDs);
  j["etag"] = p.ETag;
  return j.dump();
}

Result<partMetadataV1> decodePartRecord(const std::string& json) {
  try {
    auto j = nlohmann::json::parse(json);
    partMetadataV1 p;
    // A record without a version reads as an empty string, not as the struct's default "1".
    p.Version = j.value("version", std::string());
    p.Size = j.value("Size", int64_t{0});
    if (auto it = j.find("blockIDs"); it != j.end() && it->is_array()) p.BlockIDs = it->get<std::vector<std::string>>();
    p.ETag = j.value("etag", std::string());
    return p;
  } catch (const std::exception& e) {
    return Unexpected(errors::Errorf("{}", e.what()));
  }
}

}  // namespace vorerero::cmd::azure
