/*
 * Translates S3 object metadata into blob metadata names and content properties and back, and
 * works out the ETag to show. Both directions of the name translation use one helper that splits
 * at the separator before it swaps characters. The name check runs the same translation and then
 * tests its results, so the two cannot disagree about what a key becomes. A zero length or an
 * empty property stands for "not set" throughout.
 */
#include "cmd/gateway/azure/metadata.h"

#include <algorithm>
#include <cstdlib>

#include "cmd/errors/object_api_errors.h"
#include "cmd/etag.h"
#include "pkg/base/encoding.h"
#include "s3client/pkg/http/header.h"

namespace vorerero::cmd::azure {

namespace {

using s3client::http::CanonicalHeaderKey;

constexpr std::string_view kMetaPrefix = "X-Amz-Meta-";

// Splits at every sep, maps each piece, joins with join.
std::string recode(std::string_view s, std::string_view sep, char from, char to, std::string_view join) {
  // Splitting comes before swapping so that the "_" made from a "-" is not taken for an original
  // "_" and doubled.
  std::string out;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    std::string piece(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    for (char& c : piece) {
      if (c == from) c = to;
    }
    out += piece;
    // Leaving before the join gives exactly one join per separator found, also when the text ends
    // in a separator or is empty.
    if (at == std::string_view::npos) break;
    out += join;
    start = at + sep.size();
  }
  return out;
}

// "A_b-C" splits into "A" and "b-C" and becomes "A__b_C".
std::string encodeKey(std::string_view key) { return recode(key, "_", '-', '_', "__"); }
// "a__b_c" splits into "a" and "b_c" and becomes "a_b-c".
std::string decodeKey(std::string_view key) { return recode(key, "__", '_', '-', "_"); }

}  // namespace

Result<AzureProperties> s3MetaToAzureProperties(const Metadata& s3Meta) {
  // "a--b" would be written "a__b" and read back as "a_b", so it is refused. The test covers every
  // key, even one that would be dropped below.
  for (const auto& [k, v] : s3Meta) {
    if (k.find("--") != std::string::npos) return Unexpected(Error(UnsupportedMetadata{}));
  }
  AzureProperties out;
  ContentProperties& p = out.Content;
  for (const auto& [key, value] : s3Meta) {
    // The comparisons below need one spelling whatever the case of the input. In this form the MD5
    // header is "Content-Md5", while azurePropertiesToS3Meta writes "Content-MD5".
    const std::string k = CanonicalHeaderKey(key);
    if (k.size() > kMetaPrefix.size() - 1 && k.starts_with(kMetaPrefix)) {
      out.Metadata[encodeKey(std::string_view(k).substr(kMetaPrefix.size()))] = value;
    } else if (k == "Cache-Control") {
      p.CacheControl = value;
    } else if (k == "Content-Disposition") {
      p.ContentDisposition = value;
    } else if (k == "Content-Encoding") {
      p.ContentEncoding = value;
    } else if (k == "Content-Md5") {
      p.ContentMD5 = value;
    } else if (k == "Content-Type") {
      p.ContentType = value;
    } else if (k == "Content-Language") {
      p.ContentLanguage = value;
    } else if (k == "Content-Length") {
      char* end = nullptr;
      long long n = std::strtoll(value.c_str(), &end, 10);
      // The whole value must be a number: "12" gives 12, while "12x" and an empty value give 0.
      p.ContentLength = end != value.c_str() && *end == '\0' ? n : 0;
    }
  }
  return out;
}

Error checkAzureMetadataNames(const Metadata& s3Meta) {
  VORERERO_TRY(AzureProperties props, s3MetaToAzureProperties(s3Meta));
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  for (const auto& [name, value] : props.Metadata) {
    // A key that is just the 11 characters of the prefix yields an empty name. The emptiness test
    // must come first, as front() needs a character.
    if (name.empty() || !letter(name.front()) ||
        !std::ranges::all_of(name, [&](char c) { return letter(c) || (c >= '0' && c <= '9'); })) {
      return UnsupportedMetadata{};
    }
  }
  return {};
}

Metadata azurePropertiesToS3Meta(const BlobMetadata& meta, const ContentProperties& props) {
  Metadata out;
  for (const auto& [name, value] : meta) {
    std::string lower = name;
    // std::tolower is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[CanonicalHeaderKey(std::string(kMetaPrefix) + decodeKey(lower))] = value;
  }
  const std::pair<const char*, const std::string*> fields[] = {
      {"Cache-Control", &props.CacheControl},       {"Content-Disposition", &props.ContentDisposition},
      {"Content-Encoding", &props.ContentEncoding}, {"Content-MD5", &props.ContentMD5},
      {"Content-Type", &props.ContentType},         {"Content-Language", &props.ContentLanguage},
  };
  for (const auto& [name, value] : fields) {
    if (!value->empty()) out[name] = *value;
  }
  // Zero is left out, so an empty object and an unknown length look the same to the caller.
  if (props.ContentLength != 0) out["Content-Length"] = std::to_string(props.ContentLength);
  return out;
}

std::string azureETag(const std::string& serviceEtag, const std::string& contentMD5, BlobMetadata* meta) {
  std::string etag = ToS3ETag(serviceEtag);
  if (!contentMD5.empty()) {
    // A Content-MD5 that does not decode ends the search with the service's Etag; "md5sum" is not
    // tried and stays in meta.
    if (auto md5 = encoding::Base64Decode(contentMD5)) return encoding::HexEncode(*md5);
    return etag;
  }
  if (meta != nullptr) {
    if (auto it = meta->find("md5sum"); it != meta->end() && !it->second.empty()) {
      // The value is copied before the erase, which destroys the string the iterator refers to.
      etag = it->second;
      meta->erase(it);
    }
  }
  return etag;
}

}  // namespace vorerero::cmd::azure
