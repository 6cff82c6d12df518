/*
 * Runs tables of arguments through the input checks and compares the kind of error each gives,
 * then checks which metadata deletes reach storage. A mock object layer stands in for storage: its
 * HeadBucket reply decides whether a bucket exists, and its DeleteObject expectations show the
 * exact paths used. classify turns each error into one enum value, so that a table row can name
 * its outcome.
 */
#include "cmd/object_api_input_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/bucket_metadata.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/testing/mock_object_layer.h"

namespace vorerero::cmd {
namespace {

using ::testing::_;
using ::testing::Return;

// One value for each outcome the checks can have, kNone meaning that the arguments passed.
enum class Want {
  kNone,
  kHeadBucket,
  kNameInvalid,
  kObjectNameInvalid,
  kDelimiter,
  kMarker,
  kUploadIDKey,
  kMalformedUploadID,
  kParse
};

Want classify(const Error& err, const Error& headErr) {
  if (!err) return Want::kNone;
  // Compared with the mock's own error before the types are tried, since this case is about
  // HeadBucket's error coming back unchanged.
  if (err == headErr) return Want::kHeadBucket;
  if (errors::As<BucketNameInvalid>(err)) return Want::kNameInvalid;
  if (errors::As<ObjectNameInvalid>(err)) return Want::kObjectNameInvalid;
  if (errors::As<UnsupportedDelimiter>(err)) return Want::kDelimiter;
  if (errors::As<InvalidMarkerPrefixCombination>(err)) return Want::kMarker;
  if (errors::As<InvalidUploadIDKeyCombination>(err)) return Want::kUploadIDKey;
  if (errors::As<MalformedUploadID>(err)) return Want::kMalformedUploadID;
  // The UUID parser returns a plain text error with no record type, so whatever matched nothing
  // above is counted as a parse error.
  return Want::kParse;
}

class InputChecks : public ::testing::Test {
 protected:
  // Only a default reply, not an expectation: a test may call HeadBucket many times or not at all.
  // NiceMock keeps calls without an expectation from printing warnings.
  void SetUp() override { ON_CALL(obj, HeadBucket(_, "bucket")).WillByDefault(Return(Error())); }
  ::testing::NiceMock<testing::MockObjectLayer> obj;
  Context ctx = Context::Background();
  const Error missing = BucketNotFound{.Bucket = "gone"};
};

TEST_F(InputChecks, ListMultipartArgs) {
  ON_CALL(obj, HeadBucket(_, "gone")).WillByDefault(Return(missing));
  struct Case {
    std::string bucket, prefix, keyMarker, uploadID, delimiter;
    Want want;
  };
  const std::string id = "6f1e2c3a-0b4d-4e5f-8a9b-0c1d2e3f4a5b";
  // Most rows break one rule and keep the rest valid, so the result points to that rule. The row
  // with Photos/2020 under the prefix photos/ passes because the marker is compared ignoring case.
  // The last row has its final hyphen one place late, which leaves the length at 36 and fails on
  // position alone.
  const std::vector<Case> cases = {
      {"gone", "", "", "", "", Want::kHeadBucket},
      {"bucket", "a/../b", "", "", "", Want::kObjectNameInvalid},
      {"bucket", "", "", "", "|", Want::kDelimiter},
      {"bucket", "photos/", "Photos/2020", "", "/", Want::kNone},
      {"bucket", "photos/", "other/1", "", "", Want::kMarker},
      {"bucket", "", "a/", "anything", "", Want::kUploadIDKey},
      {"bucket", "", "a", "00000000-0000-0000-0000-000000000000", "", Want::kMalformedUploadID},
      {"bucket", "", "a", "00000000000000000000000000000000", "", Want::kMalformedUploadID},
      {"bucket", "", "a", "not-a-uuid", "", Want::kParse},
      {"bucket", "", "a", id, "", Want::kNone},
      {"bucket", "", "a", "{" + id + "}", "", Want::kNone},
      {"bucket", "", "a", "urn:uuid:" + id, "", Want::kNone},
      {"bucket", "", "a", "6f1e2c3a0b4d4e5f8a9b0c1d2e3f4a5b", "", Want::kNone},
      {"bucket", "", "a", "6f1e2c3a-0b4d-4e5f-8a9b0-c1d2e3f4a5b", "", Want::kParse},
  };
  for (const Case& c : cases) {
    Error err = checkListMultipartArgs(ctx, c.bucket, c.prefix, c.keyMarker, c.uploadID, c.delimiter, obj);
    EXPECT_EQ(classify(err, missing), c.want) << c.prefix << " " << c.keyMarker << " " << c.uploadID;
  }
}

// Puts the same names through three checks to show where they differ. The name a/ is refused for
// reads, accepted for a put of size 0 but not of size 1, and accepted by the check that looks at
// names alone.
TEST_F(InputChecks, ObjectNamesForReadsAndPuts) {
  struct Case {
    std::string object;
    int64_t size;
    Want get, put, names;
  };
  const std::vector<Case> cases = {
      {"a/", 0, Want::kObjectNameInvalid, Want::kNone, Want::kNone},
      {"a/", 1, Want::kObjectNameInvalid, Want::kObjectNameInvalid, Want::kNone},
      {"/a", 0, Want::kObjectNameInvalid, Want::kObjectNameInvalid, Want::kNone},
      {"", 0, Want::kObjectNameInvalid, Want::kObjectNameInvalid, Want::kObjectNameInvalid},
      {"a/b", 3, Want::kNone, Want::kNone, Want::kNone},
      {"a\\b", 3, Want::kObjectNameInvalid, Want::kObjectNameInvalid, Want::kObjectNameInvalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify(checkObjectArgs(ctx, "bucket", c.object, obj), missing), c.get) << c.object;
    EXPECT_EQ(classify(checkPutObjectArgs(ctx, "bucket", c.object, obj, c.size), missing), c.put) << c.object;
    EXPECT_EQ(classify(checkBucketAndObjectNames(ctx, "bucket", c.object), missing), c.names) << c.object;
  }
  // The capital letter makes the bucket name invalid, and the object name is fine, so the error
  // must come from the bucket.
  EXPECT_EQ(classify(checkBucketAndObjectNames(ctx, "Bucket", "a"), missing), Want::kNameInvalid);
}

// g++ 12 warns that copying the mocked replies' Result may read its Error
// before it is set: false, each reply is built whole before gmock copies it.
// Silenced for these two tests only.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST_F(InputChecks, BucketMetadataRemoval) {
  EXPECT_CALL(obj, DeleteObject(_, ".vorerero.sys", "buckets/photos/notification.xml", _))
      .WillOnce(Return(Result<ObjectInfo>(ObjectInfo{})));
  // This delete fails on purpose: the removal has to run through both objects without the failure
  // getting in its way.
  EXPECT_CALL(obj, DeleteObject(_, ".vorerero.sys", "buckets/photos/listener.json", _))
      .WillOnce(Return(Result<ObjectInfo>(Unexpected(errors::New("not there")))));
  deleteBucketMetadata(ctx, "photos", obj);

  // An invalid name never reaches storage for the notification object.
  EXPECT_CALL(obj, DeleteObject(_, _, "buckets/Photos/notification.xml", _)).Times(0);
  Error err = removeNotificationConfig(ctx, obj, "Photos");
  // ASSERT ends the test here if the type is wrong, because the next line reads through the result
  // of As.
  ASSERT_TRUE(errors::As<BucketNameInvalid>(err));
  EXPECT_EQ(errors::As<BucketNameInvalid>(err)->Bucket, "Photos");
}

// The listener object is deleted without the bucket-name rules, but a name
// that would move the path out of the bucket's own folder of the meta bucket
// (to another bucket's configuration, the folder's root or above it) never
// reaches storage.
TEST_F(InputChecks, ListenerConfigStaysInsideTheBucketFolder) {
  // My_Bucket has capitals and an underscore, yet its path stays inside its own folder, so the
  // delete goes through.
  EXPECT_CALL(obj, DeleteObject(_, ".vorerero.sys", "buckets/My_Bucket/listener.json", _))
      .WillOnce(Return(Result<ObjectInfo>(ObjectInfo{})));
  EXPECT_FALSE(removeListenerConfig(ctx, obj, "My_Bucket"));
  for (const std::string& bucket : std::vector<std::string>{"", ".", "..", "../..", "a/../b", "a/b", "../../etc"}) {
    // Set afresh for each name and verified at the end of the round, so that a stray delete is
    // reported with the name that caused it. The first round also settles the My_Bucket
    // expectation above.
    EXPECT_CALL(obj, DeleteObject(_, _, _, _)).Times(0);
    Error err = removeListenerConfig(ctx, obj, bucket);
    ASSERT_TRUE(errors::As<BucketNameInvalid>(err)) << bucket;
    EXPECT_EQ(errors::As<BucketNameInvalid>(err)->Bucket, bucket);
    ::testing::Mock::VerifyAndClearExpectations(&obj);
  }
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace vorerero::cmd
