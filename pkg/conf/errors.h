// The fixed error values of the configuration model, recognised by identity
// (errors::Is) through any wrapping, never by text. Three messages are
// shared by two values each; the values still differ:
//   ErrBackendVirtualRegionAlreadySaved / ErrVirtualRegionAlreadySaved,
//   ErrBackendUpstreamRegionAlreadySaved / ErrUpstreamRegionAlreadySaved,
//   ErrUpstreamBucketAlreadySaved / ErrVirtualBucketUpstreamBucketAlreadySaved.
#pragma once

#include "pkg/base/error.h"

namespace vorerero::conf {

// Backends.
extern const Error ErrBackendNameInvalid;
// With extern this is only a declaration, so each file that includes the header refers to the one
// object made in errors.cpp. Were the values defined here instead as plain const objects, each
// including file would build its own, with its own identity, and errors::Is would fail between a
// value returned in one file and the same name tested in another.
extern const Error ErrBackendStateInvalid;
extern const Error ErrBackendStateTransitionInvalid;
extern const Error ErrBackendNotActive;
extern const Error ErrBackendAlreadySaved;
extern const Error ErrBackendNameInUse;
extern const Error ErrBackendEndpointInUse;
extern const Error ErrBackendNotFound;
extern const Error ErrBackendMissing;
extern const Error ErrBackendTopologyNotUserDefined;
extern const Error ErrBackendNoUpstreamRegions;
// Placed among the backends although its name speaks of a region. The declarations keep the same
// order as the definitions and the test table, which lets the three lists be checked side by side,
// so a new value should go in the same position in each.
extern const Error ErrUpstreamRegionNotSupported;
extern const Error ErrBackendVirtualRegionAlreadySaved;
extern const Error ErrBackendUpstreamRegionAlreadySaved;
extern const Error ErrBackendDuplicateUpstreamRegionName;
extern const Error ErrBackendDuplicateSimpleVirtualRegionName;
extern const Error ErrBackendVirtualRegionNameInUse;
extern const Error ErrBackendCompositeVirtualRegionOnCreate;
extern const Error ErrBackendTooManyVirtualRegions;
extern const Error ErrVirtualRegionNameMismatch;

// Encryption keys, gateway settings and KMS providers.
extern const Error ErrEncryptionKeyExists;
// Not another spelling of ErrKMSProviderNoActiveKey further down: the two have separate
// definitions and don't match each other.
extern const Error ErrKMSProviderNoActiveKMSKey;
extern const Error ErrSecretsStorageImmutable;
extern const Error ErrKMSProviderNameInvalid;
extern const Error ErrKMSProviderAlreadySaved;
extern const Error ErrKMSProviderNameInUse;
extern const Error ErrKMSProviderNotFound;
extern const Error ErrKMSProviderTypeUnsupported;
extern const Error ErrKMSProviderMetadataInvalid;
extern const Error ErrKMSProviderNoActiveKey;
extern const Error ErrKMSProviderBlankMasterKeyID;
extern const Error ErrKMSProviderMasterKeyRequired;
extern const Error ErrKMSProviderMasterKeyUploadUnsupported;
// Code that treats the default provider like the others has to test for this value as well as
// ErrKMSProviderNoActiveKey, as neither matches the other.
extern const Error ErrDefaultKMSProviderNoActiveKey;
extern const Error ErrDefaultKMSProviderKeyInUse;
extern const Error ErrKMSProviderInUse;
extern const Error ErrDefaultKMSProviderNotFound;

// Upstream buckets and upstream regions.
extern const Error ErrUpstreamBucketAlreadySaved;
extern const Error ErrUpstreamBucketNameInvalid;
extern const Error ErrUpstreamBucketNoVirtualRegion;
extern const Error ErrUpstreamBucketNoUpstreamRegion;
extern const Error ErrUpstreamBucketMissing;
extern const Error ErrUpstreamBucketStateTransitionInvalid;
extern const Error ErrUpstreamBucketInUse;
extern const Error ErrUpstreamRegionNotFound;
extern const Error ErrUpstreamRegionMissing;
extern const Error ErrUpstreamRegionNameInvalid;
extern const Error ErrUpstreamRegionInvalid;
extern const Error ErrUpstreamRegionNotSaved;
// The name without the Backend prefix is a value of its own. Code that tests for this one does not
// catch ErrBackendUpstreamRegionAlreadySaved, even though a log would show the same words for
// both.
extern const Error ErrUpstreamRegionAlreadySaved;
extern const Error ErrUpstreamRegionNotUnique;
extern const Error ErrUpstreamRegionIDInvalid;
extern const Error ErrTooFewUpstreamRegions;
extern const Error ErrTooManyUpstreamRegions;

// Virtual buckets.
extern const Error ErrVirtualBucketNameInvalid;
extern const Error ErrVirtualBucketVersioningInvalid;
extern const Error ErrVirtualBucketVersioningTransitionInvalid;
extern const Error ErrVirtualBucketStateInvalid;
extern const Error ErrVirtualBucketStateTransitionInvalid;
extern const Error ErrVirtualBucketNameInUse;
extern const Error ErrVirtualBucketNotFound;
extern const Error ErrVirtualBucketMissing;
extern const Error ErrVirtualBucketAlreadySaved;
extern const Error ErrVirtualBucketAdjacentUpstreamBuckets;
extern const Error ErrVirtualBucketUpstreamBucketAlreadySaved;
// Belongs with the virtual buckets because its message names another virtual bucket as the holder
// of the upstream bucket's name.
extern const Error ErrUpstreamBucketNameInUse;
extern const Error ErrUpstreamBucketNameMissing;
extern const Error ErrVirtualBucketDuplicateVirtualRegionName;
extern const Error ErrVirtualBucketNotEmpty;

// Virtual regions.
extern const Error ErrVirtualRegionStateInvalid;
extern const Error ErrVirtualRegionStateTransitionInvalid;
extern const Error ErrVirtualRegionNotActive;
extern const Error ErrVirtualRegionStateMismatch;
extern const Error ErrVirtualRegionMissing;
extern const Error ErrVirtualRegionNotFound;
extern const Error ErrVirtualRegionNotSaved;
extern const Error ErrOnlySimpleVirtualRegionLeft;
extern const Error ErrVirtualRegionNameInvalid;
extern const Error ErrVirtualRegionDispersalInvalid;
extern const Error ErrVirtualRegionNotSimple;
extern const Error ErrVirtualRegionNotComposite;
extern const Error ErrCompositeVirtualRegionFound;
extern const Error ErrDataShardsInvalid;
extern const Error ErrParityShardsInvalid;
extern const Error ErrDiscardDataShardsInvalid;
extern const Error ErrPerformanceProfileInvalid;
extern const Error ErrUpstreamRegionsShardMismatch;
// For a clash with another virtual region. A caller that wants to handle a taken name whoever
// holds it must also test for ErrBackendVirtualRegionNameInUse.
extern const Error ErrVirtualRegionNameInUse;
extern const Error ErrVirtualRegionAlreadySaved;
extern const Error ErrVirtualRegionInUse;
extern const Error ErrVirtualRegionNotEmpty;
extern const Error ErrVirtualRegionIsDefault;
extern const Error ErrDefaultVirtualRegionNotFound;

}  // namespace vorerero::conf
