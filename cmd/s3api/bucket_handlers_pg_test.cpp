// Deleting a bucket and changing its versioning through the handlers, over
// the real configuration store and registry.
#include <gtest/gtest.h>

#include "cmd/s3api/handler_test_fixture.h"

namespace vorerero::cmd {
namespace {

using testing::isErrorReply;

// The store's own retirement and versioning switch, as the facade does them.
class retiringBridge : public middleware::testing::storeBridge {
 public:
  // The store returns a result whose value the bridge interface has no place for, so only its
  // error is passed on; an empty Error means the bucket was retired.
  Error RetireBucket(const Context& ctx, const std::string& name) override {
    auto retired = store->RetireVirtualBucket(ctx, name);
    return retired ? Error() : retired.error();
  }
  Error SetBucketVersioning(const Context& ctx, const std::string& bucket, const std::string& versioning) override {
    return store->SetVirtualBucketVersioning(ctx, bucket, versioning);
  }
};

class BucketHandlersPgTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    // Assigned before the base SetUp, so that the bridge is already in place for whatever the base
    // prepares.
    facade_ = std::make_shared<retiringBridge>();
    HandlerTest::SetUp();
  }
  // Sends a versioning change with the status copied into the XML as it stands, so an empty string
  // yields an empty Status element, not a missing one.
  http::testing::ResponseRecorder versioning(const std::string& bucket, const std::string& status) {
    const std::string body = "<VersioningConfiguration><Status>" + status + "</Status></VersioningConfiguration>";
    return call(&vorereroHandlers::PutBucketVersioningHandler,
                signedRequest("PUT", "/" + bucket + "?versioning", body));
  }
};

// A delete marker is a version: the bucket that holds only one is not empty.
TEST_F(BucketHandlersPgTest, ABucketWithOnlyADeleteMarkerIsNotEmpty) {
  // Versioning has to be on from the start: the plain DELETE below then keeps the stored version
  // and puts a delete marker on top, leaving two entries.
  conf::VirtualBucket vb = bucket("kept", "Enabled");
  put(vb, "doc", "x");
  auto removed = call(&vorereroHandlers::DeleteObjectHandler, signedRequest("DELETE", "/kept/doc"));
  ASSERT_EQ(removed.Code, 204) << removed.Body;
  auto versions = reads()->ListObjectVersions(ctx_, vb, "", "", "", "", 10);
  ASSERT_TRUE(versions);
  // Removes each real version by its id, which adds no new marker. Afterwards the marker is the
  // only entry left.
  for (const ObjectInfo& v : versions->Objects) {
    if (v.IsDeleteMarker) continue;
    auto gone =
        call(&vorereroHandlers::DeleteObjectHandler, signedRequest("DELETE", "/kept/doc?versionId=" + v.VersionID));
    ASSERT_EQ(gone.Code, 204) << gone.Body;
  }
  EXPECT_TRUE(
      isErrorReply(call(&vorereroHandlers::DeleteBucketHandler, signedRequest("DELETE", "/kept")), ErrBucketNotEmpty));
  EXPECT_TRUE(facade_->GetBucket(ctx_, "kept")) << "the bucket stays";

  // Index 0 is the marker, since the loop above removed everything else. Deleting it by its id
  // empties the bucket, and the same DELETE that was refused before now gives 204.
  const std::string marker = reads()->ListObjectVersions(ctx_, vb, "", "", "", "", 10).value().Objects.at(0).VersionID;
  ASSERT_EQ(call(&vorereroHandlers::DeleteObjectHandler, signedRequest("DELETE", "/kept/doc?versionId=" + marker)).Code,
            204);
  EXPECT_EQ(call(&vorereroHandlers::DeleteBucketHandler, signedRequest("DELETE", "/kept")).Code, 204);
  EXPECT_FALSE(facade_->GetBucket(ctx_, "kept")) << "no longer active";
}

// Checks the accepted status words and that refused ones leave the bucket unversioned.
TEST_F(BucketHandlersPgTest, VersioningMovesOnlyBetweenEnabledAndSuspended) {
  bucket("ledger");
  // The match is exact: the lower-case enabled is refused just as an unknown word or an empty
  // status is.
  for (const char* refused : {"Disabled", "enabled", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_TRUE(isErrorReply(versioning("ledger", refused), ErrMalformedXML));
  }
  // A document cut off inside Status is refused with the same code as a wrong word.
  EXPECT_TRUE(isErrorReply(call(&vorereroHandlers::PutBucketVersioningHandler,
                                signedRequest("PUT", "/ledger?versioning", "<VersioningConfiguration><Status>")),
                           ErrMalformedXML));
  // Reads the status back through the GET handler, so each change is checked by what a client
  // would see.
  auto shown = [&] {
    auto w = call(&vorereroHandlers::GetBucketVersioningHandler, signedRequest("GET", "/ledger?versioning"));
    EXPECT_EQ(w.Code, 200) << w.Body;
    return std::string(testing::replyXML(w).child("VersioningConfiguration").child("Status").text().as_string());
  };
  // Runs after the refused requests, so it also shows that none of them changed the state.
  EXPECT_EQ(shown(), "") << "a bucket starts unversioned";
  for (const char* status : {"Enabled", "Suspended"}) {
    ASSERT_EQ(versioning("ledger", status).Code, 200);
    EXPECT_EQ(shown(), status);
  }
  // The body is valid here, so the refusal can only come from the missing bucket.
  EXPECT_TRUE(isErrorReply(versioning("nowhere", "Enabled"), ErrNoSuchBucket));
}

}  // namespace
}  // namespace vorerero::cmd
