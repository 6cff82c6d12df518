/*
 * Separates configuration errors that an administrator can resolve from all others.
 * confErrorToBridgeError compares an error with a fixed list of conditions and wraps a match in a
 * bridgeConfigChangeError, which callers can recognise by type; anything else passes through
 * unchanged. A new condition needs an entry in the list to be reported this way.
 */
#include "cmd/bridge/change_error.h"

#include <array>

#include "pkg/conf/errors.h"

namespace vorerero::bridge {

namespace {

// The refusals that are the administrator's to fix.
const std::array<const Error*, 55>& changeConditions() {
  // Built once, on the first call. It holds addresses, so the conditions are read when compared
  // and not when the list is built. The size must equal the number of entries, now 55: with too
  // few, the remaining slots would be null and the loop below would dereference them; with too
  // many, it does not compile.
  static const std::array<const Error*, 55> list = {
      // Backends.
      &conf::ErrBackendNameInvalid,
      &conf::ErrBackendAlreadySaved,
      &conf::ErrBackendNameInUse,
      &conf::ErrBackendEndpointInUse,
      &conf::ErrBackendNotFound,
      &conf::ErrBackendNoUpstreamRegions,
      &conf::ErrBackendDuplicateUpstreamRegionName,
      &conf::ErrBackendDuplicateSimpleVirtualRegionName,
      &conf::ErrBackendCompositeVirtualRegionOnCreate,
      &conf::ErrBackendTooManyVirtualRegions,
      &conf::ErrBackendTopologyNotUserDefined,
      // Upstream regions.
      &conf::ErrUpstreamRegionNotSupported,
      &conf::ErrBackendUpstreamRegionAlreadySaved,
      &conf::ErrUpstreamRegionNotFound,
      &conf::ErrUpstreamRegionNameInvalid,
      &conf::ErrUpstreamRegionInvalid,
      &conf::ErrUpstreamRegionsShardMismatch,
      // Virtual regions.
      &conf::ErrBackendVirtualRegionAlreadySaved,
      &conf::ErrVirtualRegionAlreadySaved,
      &conf::ErrBackendVirtualRegionNameInUse,
      &conf::ErrVirtualRegionNameMismatch,
      &conf::ErrVirtualRegionNotFound,
      &conf::ErrVirtualRegionNameInvalid,
      &conf::ErrVirtualRegionDispersalInvalid,
      &conf::ErrDiscardDataShardsInvalid,
      &conf::ErrPerformanceProfileInvalid,
      &conf::ErrVirtualRegionNameInUse,
      &conf::ErrVirtualRegionIsDefault,
      // Virtual buckets.
      &conf::ErrVirtualBucketNameInvalid,
      &conf::ErrVirtualBucketStateInvalid,
      &conf::ErrVirtualBucketStateTransitionInvalid,
      &conf::ErrVirtualBucketNameInUse,
      &conf::ErrVirtualBucketNotFound,
      &conf::ErrVirtualBucketAlreadySaved,
      &conf::ErrVirtualBucketAdjacentUpstreamBuckets,
      &conf::ErrVirtualBucketDuplicateVirtualRegionName,
      // Upstream buckets.
      &conf::ErrUpstreamBucketMissing,
      &conf::ErrUpstreamBucketAlreadySaved,
      &conf::ErrUpstreamBucketNameInUse,
      &conf::ErrUpstreamBucketNameMissing,
      &conf::ErrUpstreamBucketNameInvalid,
      &conf::ErrUpstreamBucketNoVirtualRegion,
      // KMS providers and keys.
      &conf::ErrKMSProviderAlreadySaved,
      &conf::ErrKMSProviderNameInUse,
      &conf::ErrKMSProviderNotFound,
      &conf::ErrKMSProviderTypeUnsupported,
      &conf::ErrKMSProviderMetadataInvalid,
      &conf::ErrKMSProviderNoActiveKey,
      &conf::ErrKMSProviderNameInvalid,
      &conf::ErrKMSProviderBlankMasterKeyID,
      &conf::ErrKMSProviderMasterKeyRequired,
      &conf::ErrKMSProviderMasterKeyUploadUnsupported,
      &conf::ErrDefaultKMSProviderKeyInUse,
      &conf::ErrKMSProviderInUse,
      &conf::ErrEncryptionKeyExists,
  };
  return list;
}

}  // namespace

Error confErrorToBridgeError(const Error& err) {
  // Success is returned before any comparison.
  if (!err) return err;
  for (const Error* c : changeConditions()) {
    // Wraps the error as received, not the matching condition, so its own details are kept. For
    // example, conf::ErrVirtualRegionIsDefault is listed and comes back wrapped.
    if (errors::Is(err, *c)) return bridgeConfigChangeError{.err = err};
  }
  // An unlisted error, such as a failing database, keeps its identity for callers that compare it.
  return err;
}

}  // namespace vorerero::bridge
