/*
 * Builds the fixed error values that stand for the broken rules of backends, upstream and virtual
 * regions, buckets, encryption keys and KMS providers. Each definition makes one object with
 * errors::New from a constant text, and nothing here changes it afterwards. Code tells the values
 * apart by the object, with errors::Is, while the text is there for people to read. A value lives
 * in three places that must agree: the extern declaration in errors.h, the definition here and the
 * row in the table of errors_test.cpp, which repeats the text word for word.
 */
#include "pkg/conf/errors.h"

namespace vorerero::conf {

// Defined in creation order, all in this one file, so no value is read before
// it exists by another initialiser of this package.

const Error ErrBackendNameInvalid = errors::New("backend name is not valid");
// A const object at namespace scope is visible only inside its own source file by default. These
// definitions are reachable from elsewhere because errors.h, included above, has already declared
// the same names extern. A name defined here without that declaration would stay private to this
// file, and one declared there without a definition here would fail at link time as soon as it is
// used.
const Error ErrBackendStateInvalid = errors::New("backend state is not valid");
const Error ErrBackendStateTransitionInvalid = errors::New("backend state transition is not valid");
const Error ErrBackendNotActive = errors::New("backend is not active");
const Error ErrBackendAlreadySaved = errors::New("backend already saved");
const Error ErrBackendNameInUse = errors::New("backend name already in use by another backend");
const Error ErrBackendEndpointInUse = errors::New("backend endpoint already in use by another backend");
// "Not found" and "missing" are separate values, so a caller testing for one does not match the
// other. Upstream regions, virtual buckets and virtual regions have the same two. Upstream buckets
// have only the "missing" form and KMS providers only the "not found" form.
const Error ErrBackendNotFound = errors::New("backend not found");
const Error ErrBackendMissing = errors::New("backend missing");
const Error ErrBackendTopologyNotUserDefined = errors::New("backend topology is not user-defined");
const Error ErrBackendNoUpstreamRegions = errors::New("backend has no upstream regions");
const Error ErrUpstreamRegionNotSupported = errors::New("upstream region not supported by storage provider");
// The text has to stay equal to that of ErrVirtualRegionAlreadySaved, because
// SharedMessagesBelongToDifferentValues compares the two. Rewording it means changing both
// definitions and both rows of the test table. The same goes for the other two pairs listed in
// errors.h.
const Error ErrBackendVirtualRegionAlreadySaved = errors::New("virtual region already saved");
const Error ErrBackendUpstreamRegionAlreadySaved = errors::New("upstream region already saved");
const Error ErrBackendDuplicateUpstreamRegionName =
    errors::New("backend has two or more upstream regions with the same name");
// Differs from the value before it in which name clashes: there the upstream regions' own names,
// here the names of their simple virtual regions.
const Error ErrBackendDuplicateSimpleVirtualRegionName =
    errors::New("backend has two or more upstream regions with the same simple virtual region name");
// The clash is with another backend. ErrVirtualRegionNameInUse reports the same kind of clash with
// another virtual region, and the two texts differ only in their last words, so pick by what was
// compared.
const Error ErrBackendVirtualRegionNameInUse = errors::New("virtual region name already in use by another backend");
const Error ErrBackendCompositeVirtualRegionOnCreate =
    errors::New("backend cannot have composite virtual regions when created");
const Error ErrBackendTooManyVirtualRegions = errors::New("backend cannot have more than one virtual region");
const Error ErrVirtualRegionNameMismatch = errors::New("virtual region name must match region name");
const Error ErrEncryptionKeyExists = errors::New("encryption key with id already exists");
// Close in wording to ErrKMSProviderNoActiveKey below, yet a different value. A handler that
// checks for only one of them lets the other through.
const Error ErrKMSProviderNoActiveKMSKey = errors::New("kms provider has no active kms key");
const Error ErrSecretsStorageImmutable = errors::New("secrets storage provider cannot be modified");
const Error ErrKMSProviderNameInvalid = errors::New("KMS provider name is not valid");
const Error ErrKMSProviderAlreadySaved = errors::New("KMS provider already saved");
const Error ErrKMSProviderNameInUse = errors::New("KMS provider name already in use by another KMS provider");
const Error ErrKMSProviderNotFound = errors::New("KMS provider not found");
const Error ErrKMSProviderTypeUnsupported = errors::New("KMS provider type is unsupported");
const Error ErrKMSProviderMetadataInvalid = errors::New("KMS provider metadata is invalid");
const Error ErrKMSProviderNoActiveKey = errors::New("KMS provider has no active key");
const Error ErrKMSProviderBlankMasterKeyID =
    errors::New("KMS provider's new active key's master key ID cannot be blank");
const Error ErrKMSProviderMasterKeyRequired = errors::New("KMS provider type requires a new master key to be provided");
const Error ErrKMSProviderMasterKeyUploadUnsupported =
    errors::New("KMS provider doesn't support upload of a new master key");
// The default provider has its own value for having no active key, so a check for
// ErrKMSProviderNoActiveKey does not cover this case.
const Error ErrDefaultKMSProviderNoActiveKey = errors::New("default KMS provider has no active key");
const Error ErrDefaultKMSProviderKeyInUse = errors::New(
    "default KMS provider cannot have its active key revoked while encryption is enabled for one or more buckets");
const Error ErrKMSProviderInUse =
    errors::New("KMS provider cannot be removed when it has been used by a virtual bucket for encryption");
// The lower-case "kms" is part of the expected text: the test compares messages exactly, so
// changing the case here needs the same change in its table.
const Error ErrDefaultKMSProviderNotFound = errors::New("default kms provider not found");
const Error ErrUpstreamBucketAlreadySaved = errors::New("upstream bucket already saved");
const Error ErrUpstreamBucketNameInvalid = errors::New("upstream bucket name is not valid");
const Error ErrUpstreamBucketNoVirtualRegion = errors::New("upstream bucket has no virtual region");
const Error ErrUpstreamBucketNoUpstreamRegion = errors::New("upstream bucket has no upstream region");
const Error ErrUpstreamBucketMissing = errors::New("upstream bucket missing");
// Worded "invalid" where the transitions of backends, virtual buckets and virtual regions say "is
// not valid". The exact wording is checked, so it can't be evened out here alone.
const Error ErrUpstreamBucketStateTransitionInvalid = errors::New("upstream bucket state transition invalid");
const Error ErrUpstreamBucketInUse = errors::New("upstream bucket still in use by virtual bucket");
const Error ErrUpstreamRegionNotFound = errors::New("upstream region not found");
const Error ErrUpstreamRegionMissing = errors::New("upstream region missing");
const Error ErrUpstreamRegionNameInvalid = errors::New("upstream region name is not valid");
const Error ErrUpstreamRegionInvalid = errors::New("upstream region is not valid");
const Error ErrUpstreamRegionNotSaved = errors::New("upstream region is not saved");
const Error ErrUpstreamRegionAlreadySaved = errors::New("upstream region already saved");
const Error ErrUpstreamRegionNotUnique = errors::New("upstream region is not unique");
const Error ErrUpstreamRegionIDInvalid = errors::New("upstream region ID is not valid");
// Neither this value nor the next carries the count found or the limit. A caller can add them by
// wrapping the value with errors::Errorf, and errors::Is still finds it inside.
const Error ErrTooFewUpstreamRegions = errors::New("too few upstream regions");
const Error ErrTooManyUpstreamRegions = errors::New("too many upstream regions");
const Error ErrVirtualBucketNameInvalid = errors::New("virtual bucket name is not valid");
const Error ErrVirtualBucketVersioningInvalid = errors::New("virtual bucket versioning attribute is not valid");
const Error ErrVirtualBucketVersioningTransitionInvalid =
    errors::New("virtual bucket versioning transition is not valid");
const Error ErrVirtualBucketStateInvalid = errors::New("virtual bucket state is not valid");
const Error ErrVirtualBucketStateTransitionInvalid = errors::New("virtual bucket state transition is not valid");
const Error ErrVirtualBucketNameInUse = errors::New("virtual bucket name already in use by another virtual bucket");
const Error ErrVirtualBucketNotFound = errors::New("virtual bucket not found");
const Error ErrVirtualBucketMissing = errors::New("virtual bucket missing");
const Error ErrVirtualBucketAlreadySaved = errors::New("virtual bucket already saved");
const Error ErrVirtualBucketAdjacentUpstreamBuckets =
    errors::New("virtual bucket has two or more adjacent upstream buckets in the same virtual region");
const Error ErrVirtualBucketUpstreamBucketAlreadySaved = errors::New("upstream bucket already saved");
// The holder of the name is given as a virtual bucket, unlike the name clashes of backends, KMS
// providers and virtual buckets, where both sides are of the same kind.
const Error ErrUpstreamBucketNameInUse = errors::New("upstream bucket name already in use by another virtual bucket");
const Error ErrUpstreamBucketNameMissing = errors::New("upstream bucket name missing");
const Error ErrVirtualBucketDuplicateVirtualRegionName =
    errors::New("virtual bucket has two or more virtual regions with the same name");
const Error ErrVirtualBucketNotEmpty = errors::New("virtual bucket cannot be removed while it still contains objects");
const Error ErrVirtualRegionStateInvalid = errors::New("virtual region state is not valid");
const Error ErrVirtualRegionStateTransitionInvalid = errors::New("virtual region state transition is not valid");
const Error ErrVirtualRegionNotActive = errors::New("virtual region is not active");
const Error ErrVirtualRegionStateMismatch = errors::New("virtual region state does not match the backend state");
const Error ErrVirtualRegionMissing = errors::New("virtual region missing");
const Error ErrVirtualRegionNotFound = errors::New("virtual region not found");
const Error ErrVirtualRegionNotSaved = errors::New("virtual region not saved");
const Error ErrOnlySimpleVirtualRegionLeft = errors::New("only simple virtual region left in backend");
const Error ErrVirtualRegionNameInvalid = errors::New("virtual region name is not valid");
const Error ErrVirtualRegionDispersalInvalid = errors::New("virtual region dispersal configuration is not valid");
// This value and the next are for opposite demands: one for an operation that needs a simple
// region, the other for one that needs a composite region. Swapping them would still compile but
// tell the caller the reverse.
const Error ErrVirtualRegionNotSimple = errors::New("virtual region is not simple");
const Error ErrVirtualRegionNotComposite = errors::New("virtual region is not composite");
const Error ErrCompositeVirtualRegionFound = errors::New("composite virtual region found");
const Error ErrDataShardsInvalid = errors::New("count of data shards not valid");
const Error ErrParityShardsInvalid = errors::New("count of parity shards not valid");
const Error ErrDiscardDataShardsInvalid = errors::New("virtual region discard data shards not valid");
const Error ErrPerformanceProfileInvalid = errors::New("virtual region performance profile not valid");
// Concerns the number of upstream regions against the shards expected, whereas the three shard
// values above reject a shard setting itself.
const Error ErrUpstreamRegionsShardMismatch = errors::New("upstream regions do not match count of expected shards");
const Error ErrVirtualRegionNameInUse = errors::New("virtual region name already in use by another virtual region");
const Error ErrVirtualRegionAlreadySaved = errors::New("virtual region already saved");
const Error ErrVirtualRegionInUse = errors::New("virtual region in use by one or more buckets");
const Error ErrVirtualRegionNotEmpty = errors::New("virtual region still contains data");
const Error ErrVirtualRegionIsDefault = errors::New("virtual region is currently set as the default");
// The last of the 93 values. Adding one after it, or anywhere above, also means raising both
// counts in NinetyThreeDistinctValuesWithTheirMessages.
const Error ErrDefaultVirtualRegionNotFound = errors::New("default virtual region not found");

}  // namespace vorerero::conf
