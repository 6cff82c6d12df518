// Names shared by the records of the configuration model: times, the life
// cycle states, the versioning values and the named string types.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vorerero::conf {

// Stored and JSON times; the zero Time{} marks a time that is not set.
using Time = std::chrono::system_clock::time_point;

// Life cycle of backends, virtual regions, upstream and virtual buckets. A
// record built in memory has the empty state until it is saved.
inline constexpr std::string_view kStateEmbryonic = "embryonic";
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateRetired = "retired";
// In a state filter: every state.
inline constexpr std::string_view kStateAll = "*";

// Versioning of a virtual bucket; a new bucket has "Disabled".
inline constexpr std::string_view kVersioningDisabled = "Disabled";
inline constexpr std::string_view kVersioningEnabled = "Enabled";
inline constexpr std::string_view kVersioningSuspended = "Suspended";

// "vault" or "vorerero".
using KMSProviderType = std::string;
inline constexpr std::string_view kKMSProviderTypeVault = "vault";
inline constexpr std::string_view kKMSProviderTypeVorerero = "vorerero";

// The kind of the system's secrets storage; "none" until it is set once.
using SecretsStorageType = std::string;
inline constexpr std::string_view kSecretsStorageTypeNone = "none";

// How a virtual region spreads an object, from its shard counts.
using Dispersal = std::string_view;
inline constexpr Dispersal kDispersalSingleton = "singleton";
inline constexpr Dispersal kDispersalReplication = "replication";
inline constexpr Dispersal kDispersalErasure = "erasure";
inline constexpr Dispersal kDispersalInvalid = "invalid";

// The names of the two built-in cache regions.
inline constexpr std::string_view kWriteBackCacheRegionName = "#WBC";
inline constexpr std::string_view kReadCacheRegionName = "#RC";

struct Backend;
struct UpstreamRegion;
struct RegionLink;
struct VirtualRegion;
struct UpstreamBucket;
struct VirtualBucket;
struct VirtualBucketUsedKey;
struct KMSProvider;
struct EncryptionKey;
struct Gateway;

}  // namespace vorerero::conf
