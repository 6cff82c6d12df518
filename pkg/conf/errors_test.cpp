/*
 * Pins down the error values in three ways: their number and exact texts, their identity after
 * wrapping, and the separateness of values that share a text. The first two tests walk one table
 * that pairs the address of a value with its expected message, so a new row is covered by both at
 * once. The third names the sharing pairs explicitly. The tests change nothing and can run in any
 * order. The table can't notice a value that was added to errors.h but not to it, so that step has
 * to be remembered.
 */
#include "pkg/conf/errors.h"

#include <gtest/gtest.h>

#include <set>

namespace vorerero::conf {
namespace {

// One row of the table: a value under test and the text it must carry.
struct Value {
  // An address rather than a copy, so that two rows can be compared by pointer to tell whether
  // they name the same object. It stays valid because the values live as long as the program.
  const Error* err;
  // Typed out again instead of being read from the value, which is what makes a changed message in
  // errors.cpp show up as a failure.
  const char* message;
};

// Every value with its message, in creation order.
const std::vector<Value>& allValues() {
  // Built once, on the first call, and then shared by reference, which matters because one test
  // walks the table again for each of its rows. Filling it only takes addresses and reads none of
  // the values.
  static const std::vector<Value> values = {
      {&ErrBackendNameInvalid, "backend name is not valid"},
      {&ErrBackendStateInvalid, "backend state is not valid"},
      {&ErrBackendStateTransitionInvalid, "backend state transition is not valid"},
      {&ErrBackendNotActive, "backend is not active"},
      {&ErrBackendAlreadySaved, "backend already saved"},
      {&ErrBackendNameInUse, "backend name already in use by another backend"},
      {&ErrBackendEndpointInUse, "backend endpoint already in use by another backend"},
      {&ErrBackendNotFound, "backend not found"},
      {&ErrBackendMissing, "backend missing"},
      {&ErrBackendTopologyNotUserDefined, "backend topology is not user-defined"},
      {&ErrBackendNoUpstreamRegions, "backend has no upstream regions"},
      {&ErrUpstreamRegionNotSupported, "upstream region not supported by storage provider"},
      {&ErrBackendVirtualRegionAlreadySaved, "virtual region already saved"},
      {&ErrBackendUpstreamRegionAlreadySaved, "upstream region already saved"},
      {&ErrBackendDuplicateUpstreamRegionName, "backend has two or more upstream regions with the same name"},
      {&ErrBackendDuplicateSimpleVirtualRegionName,
       "backend has two or more upstream regions with the same simple virtual region name"},
      {&ErrBackendVirtualRegionNameInUse, "virtual region name already in use by another backend"},
      {&ErrBackendCompositeVirtualRegionOnCreate, "backend cannot have composite virtual regions when created"},
      {&ErrBackendTooManyVirtualRegions, "backend cannot have more than one virtual region"},
      {&ErrVirtualRegionNameMismatch, "virtual region name must match region name"},
      {&ErrEncryptionKeyExists, "encryption key with id already exists"},
      {&ErrKMSProviderNoActiveKMSKey, "kms provider has no active kms key"},
      {&ErrSecretsStorageImmutable, "secrets storage provider cannot be modified"},
      {&ErrKMSProviderNameInvalid, "KMS provider name is not valid"},
      {&ErrKMSProviderAlreadySaved, "KMS provider already saved"},
      {&ErrKMSProviderNameInUse, "KMS provider name already in use by another KMS provider"},
      {&ErrKMSProviderNotFound, "KMS provider not found"},
      {&ErrKMSProviderTypeUnsupported, "KMS provider type is unsupported"},
      {&ErrKMSProviderMetadataInvalid, "KMS provider metadata is invalid"},
      {&ErrKMSProviderNoActiveKey, "KMS provider has no active key"},
      {&ErrKMSProviderBlankMasterKeyID, "KMS provider's new active key's master key ID cannot be blank"},
      {&ErrKMSProviderMasterKeyRequired, "KMS provider type requires a new master key to be provided"},
      {&ErrKMSProviderMasterKeyUploadUnsupported, "KMS provider doesn't support upload of a new master key"},
      {&ErrDefaultKMSProviderNoActiveKey, "default KMS provider has no active key"},
      {&ErrDefaultKMSProviderKeyInUse,
       "default KMS provider cannot have its active key revoked while encryption is enabled for one or more buckets"},
      {&ErrKMSProviderInUse, "KMS provider cannot be removed when it has been used by a virtual bucket for encryption"},
      {&ErrDefaultKMSProviderNotFound, "default kms provider not found"},
      {&ErrUpstreamBucketAlreadySaved, "upstream bucket already saved"},
      {&ErrUpstreamBucketNameInvalid, "upstream bucket name is not valid"},
      {&ErrUpstreamBucketNoVirtualRegion, "upstream bucket has no virtual region"},
      {&ErrUpstreamBucketNoUpstreamRegion, "upstream bucket has no upstream region"},
      {&ErrUpstreamBucketMissing, "upstream bucket missing"},
      {&ErrUpstreamBucketStateTransitionInvalid, "upstream bucket state transition invalid"},
      {&ErrUpstreamBucketInUse, "upstream bucket still in use by virtual bucket"},
      {&ErrUpstreamRegionNotFound, "upstream region not found"},
      {&ErrUpstreamRegionMissing, "upstream region missing"},
      {&ErrUpstreamRegionNameInvalid, "upstream region name is not valid"},
      {&ErrUpstreamRegionInvalid, "upstream region is not valid"},
      {&ErrUpstreamRegionNotSaved, "upstream region is not saved"},
      {&ErrUpstreamRegionAlreadySaved, "upstream region already saved"},
      {&ErrUpstreamRegionNotUnique, "upstream region is not unique"},
      {&ErrUpstreamRegionIDInvalid, "upstream region ID is not valid"},
      {&ErrTooFewUpstreamRegions, "too few upstream regions"},
      {&ErrTooManyUpstreamRegions, "too many upstream regions"},
      {&ErrVirtualBucketNameInvalid, "virtual bucket name is not valid"},
      {&ErrVirtualBucketVersioningInvalid, "virtual bucket versioning attribute is not valid"},
      {&ErrVirtualBucketVersioningTransitionInvalid, "virtual bucket versioning transition is not valid"},
      {&ErrVirtualBucketStateInvalid, "virtual bucket state is not valid"},
      {&ErrVirtualBucketStateTransitionInvalid, "virtual bucket state transition is not valid"},
      {&ErrVirtualBucketNameInUse, "virtual bucket name already in use by another virtual bucket"},
      {&ErrVirtualBucketNotFound, "virtual bucket not found"},
      {&ErrVirtualBucketMissing, "virtual bucket missing"},
      {&ErrVirtualBucketAlreadySaved, "virtual bucket already saved"},
      {&ErrVirtualBucketAdjacentUpstreamBuckets,
       "virtual bucket has two or more adjacent upstream buckets in the same virtual region"},
      {&ErrVirtualBucketUpstreamBucketAlreadySaved, "upstream bucket already saved"},
      {&ErrUpstreamBucketNameInUse, "upstream bucket name already in use by another virtual bucket"},
      {&ErrUpstreamBucketNameMissing, "upstream bucket name missing"},
      {&ErrVirtualBucketDuplicateVirtualRegionName,
       "virtual bucket has two or more virtual regions with the same name"},
      {&ErrVirtualBucketNotEmpty, "virtual bucket cannot be removed while it still contains objects"},
      {&ErrVirtualRegionStateInvalid, "virtual region state is not valid"},
      {&ErrVirtualRegionStateTransitionInvalid, "virtual region state transition is not valid"},
      {&ErrVirtualRegionNotActive, "virtual region is not active"},
      {&ErrVirtualRegionStateMismatch, "virtual region state does not match the backend state"},
      {&ErrVirtualRegionMissing, "virtual region missing"},
      {&ErrVirtualRegionNotFound, "virtual region not found"},
      {&ErrVirtualRegionNotSaved, "virtual region not saved"},
      {&ErrOnlySimpleVirtualRegionLeft, "only simple virtual region left in backend"},
      {&ErrVirtualRegionNameInvalid, "virtual region name is not valid"},
      {&ErrVirtualRegionDispersalInvalid, "virtual region dispersal configuration is not valid"},
      {&ErrVirtualRegionNotSimple, "virtual region is not simple"},
      {&ErrVirtualRegionNotComposite, "virtual region is not composite"},
      {&ErrCompositeVirtualRegionFound, "composite virtual region found"},
      {&ErrDataShardsInvalid, "count of data shards not valid"},
      {&ErrParityShardsInvalid, "count of parity shards not valid"},
      {&ErrDiscardDataShardsInvalid, "virtual region discard data shards not valid"},
      {&ErrPerformanceProfileInvalid, "virtual region performance profile not valid"},
      {&ErrUpstreamRegionsShardMismatch, "upstream regions do not match count of expected shards"},
      {&ErrVirtualRegionNameInUse, "virtual region name already in use by another virtual region"},
      {&ErrVirtualRegionAlreadySaved, "virtual region already saved"},
      {&ErrVirtualRegionInUse, "virtual region in use by one or more buckets"},
      {&ErrVirtualRegionNotEmpty, "virtual region still contains data"},
      {&ErrVirtualRegionIsDefault, "virtual region is currently set as the default"},
      {&ErrDefaultVirtualRegionNotFound, "default virtual region not found"},
  };
  return values;
}

// Guards the set as a whole: a dropped row, a changed text or two values with one identity each
// fail here.
TEST(ErrorsTest, NinetyThreeDistinctValuesWithTheirMessages) {
  // Follows the groups of errors.h: 20 + 17 + 17 + 15 + 24 = 93. ASSERT stops the test at a wrong
  // table size, since the count of distinct nodes below would then mean little.
  ASSERT_EQ(allValues().size(), 93u);
  std::set<const errors::detail::Node*> nodes;
  for (const Value& v : allValues()) {
    EXPECT_EQ(v.err->Message(), v.message);
    // The set keeps equal pointers once, so two values on the same node, or one value listed
    // twice, would leave 92 entries instead of 93. Comparing texts could not show this, as three
    // texts occur twice.
    nodes.insert(v.err->node());
  }
  EXPECT_EQ(nodes.size(), 93u);
}

// A value stays recognisable through two layers of wrapping, and only the
// value itself matches: a value that shares its message does not.
TEST(ErrorsTest, WrappedValuesAreRecognisedByIdentityOnly) {
  // Compares each value, once wrapped, with the whole table: 93 x 93 = 8649 checks, of which the
  // 93 on the diagonal must match and the other 8556 must not.
  for (const Value& v : allValues()) {
    // The inner Errorf wraps the value and the outer one wraps that result, so the value sits two
    // levels down. Both pass the Error itself as the argument, not its text, because the text
    // alone would not keep the identity.
    Error wrapped = errors::Errorf("backend {} is not valid: {}", "b1",
                                   errors::Errorf("one or more upstream regions is not valid: {}", *v.err));
    // Wrapping must also keep the words: for the first row the full text is "backend b1 is not
    // valid: one or more upstream regions is not valid: backend name is not valid".
    EXPECT_EQ(wrapped.Message(),
              std::string("backend b1 is not valid: one or more upstream regions is not valid: ") + v.message);
    for (const Value& other : allValues()) {
      // The expected answer comes from comparing addresses, so it is true only when both loops
      // stand on the same row. For a pair with a shared text the failure note shows the same words
      // on both sides.
      EXPECT_EQ(errors::Is(wrapped, *other.err), v.err == other.err) << v.message << " vs " << other.message;
    }
    // Text alone never matches.
    EXPECT_FALSE(errors::Is(errors::New(v.message), *v.err));
  }
}

// Keeps the three pairs both equal in text and apart in identity. Merging a pair into one value
// would fail the identity check, and rewording one side would fail the text check.
TEST(ErrorsTest, SharedMessagesBelongToDifferentValues) {
  // Must match the list in the header comment of errors.h. A further value that reuses an existing
  // text needs a pair here and a line there.
  const std::pair<const Error*, const Error*> pairs[] = {
      {&ErrBackendVirtualRegionAlreadySaved, &ErrVirtualRegionAlreadySaved},
      {&ErrBackendUpstreamRegionAlreadySaved, &ErrUpstreamRegionAlreadySaved},
      {&ErrUpstreamBucketAlreadySaved, &ErrVirtualBucketUpstreamBucketAlreadySaved},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(a->Message(), b->Message());
    // Checks the case a caller meets, where the first value arrives wrapped and is tested against
    // its twin. The opposite direction is covered by the full comparison in the test above.
    EXPECT_FALSE(errors::Is(errors::Errorf("upstream region r invalid: {}", *a), *b));
  }
}

}  // namespace
}  // namespace vorerero::conf
