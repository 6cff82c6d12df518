// JSON forms of the configuration records, with the keys the console and
// the admin API show. Include only where JSON is written.
//
// UUIDs are canonical text; times are RFC 3339 in UTC with up to nine
// fractional digits, a time that is not set is "0001-01-01T00:00:00Z";
// absent references are null.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "pkg/conf/records.h"

namespace vorerero::conf {

void to_json(nlohmann::json& j, const Backend& b);
void to_json(nlohmann::json& j, const UpstreamRegion& r);
void to_json(nlohmann::json& j, const RegionLink& l);
void to_json(nlohmann::json& j, const VirtualRegion& r);
void to_json(nlohmann::json& j, const UpstreamBucket& b);
void to_json(nlohmann::json& j, const VirtualBucket& b);
void to_json(nlohmann::json& j, const VirtualBucketUsedKey& k);
void to_json(nlohmann::json& j, const VaultKMS& v);
void to_json(nlohmann::json& j, const KMSProviderMetadata& m);
void to_json(nlohmann::json& j, const KMSProvider& p);
void to_json(nlohmann::json& j, const EncryptionKey& k);
void to_json(nlohmann::json& j, const Gateway& g);

// The stored document of a provider's settings ("{}" without Vault ones).
std::string KMSProviderMetadataToJSON(const KMSProviderMetadata& m);
// Fails, without throwing, on a document of the wrong shape.
Result<KMSProviderMetadata> KMSProviderMetadataFromJSON(std::string_view text);

// RFC 3339 text of t; Time{} is "0001-01-01T00:00:00Z".
std::string FormatTime(Time t);

}  // namespace vorerero::conf
