// RemoveObject, GetObjectMetadata, SetObjectMetadata and EmptyBucket against
// the real registry: a key written over between the method's check and its
// change keeps its new data (RemoveObject and SetObjectMetadata then answer
// PreconditionFailed); delete markers; the spelling of stored names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/errors/api_errors.h"
#include "cmd/s3api/conventions.h"
#include "cmd/s3api/handler_test_fixture.h"
#include "cmd/webrpc/web_handlers.h"
#include "pkg/auth/jwt.h"

namespace vorerero::cmd::webrpc {
namespace {

// Runs race once, just before the first change it sees goes below, and
// counts the look-ups, listings and deletions that pass.
class racingLayer final : public MiddlewareLayerBase {
 public:
  racingLayer(std::shared_ptr<MiddlewareLayer> next, std::function<void()> race, std::map<std::string, int>* calls)
      : MiddlewareLayerBase(std::move(next)), race_(std::move(race)), calls_(calls) {}

  Result<ObjectInfo> GetObjectInfo(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                   const ObjectOptions& opts) override {
    ++(*calls_)["info"];
    return Next()->GetObjectInfo(ctx, vb, object, opts);
  }
  Result<ListObjectsInfo> ListObjects(const Context& ctx, const conf::VirtualBucket& vb, const std::string& prefix,
                                      const std::string& marker, const std::string& delimiter,
                                      int64_t maxKeys) override {
    ++(*calls_)["list"];
    return Next()->ListObjects(ctx, vb, prefix, marker, delimiter, maxKeys);
  }
  Result<ObjectInfo> DeleteObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                  const ObjectOptions& opts) override {
    ++(*calls_)["delete"];
    runRace();
    return Next()->DeleteObject(ctx, vb, object, opts);
  }
  Result<ObjectInfo> CopyObject(const Context& ctx, const conf::VirtualBucket& srcVB, const std::string& srcObject,
                                const conf::VirtualBucket& destVB, const std::string& destObject,
                                const ObjectInfo& srcInfo, const ObjectOptions& srcOpts,
                                const ObjectOptions& destOpts) override {
    runRace();
    return Next()->CopyObject(ctx, srcVB, srcObject, destVB, destObject, srcInfo, srcOpts, destOpts);
  }

 private:
  void runRace() {
    if (race_) std::exchange(race_, nullptr)();
  }
  std::function<void()> race_;
  std::map<std::string, int>* calls_;
};

class ObjectChangesTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    iam_.passwords["alice"] = "alice-password-hash";
  }

  using webMethod = std::function<Reply(const vorereroWebHandlers&, Call&, const std::string& bucket)>;

  // m's reply over a layer that, when race is set, writes "new" over key
  // just before m's change goes below.
  Reply callWeb(const conf::VirtualBucket& vb, const std::string& key, bool race, const webMethod& m) {
    webServices services{.s3 = handlers_->Services()};
    services.registryLayer = [this, vb, key, race]() -> Result<std::shared_ptr<MiddlewareLayer>> {
      VORERERO_TRY(auto layer, newRegistryLayer(handlers_->Services()));
      std::function<void()> overwrite;
      if (race) overwrite = [this, vb, key] { put(vb, key, "new"); };
      return std::make_shared<racingLayer>(std::move(layer), std::move(overwrite), &calls_);
    };
    return callWith(services, m, vb.Name);
  }

  // m's reply, called with alice's console token over services.
  Reply callWith(const webServices& services, const webMethod& m, const std::string& bucket) {
    const vorereroWebHandlers web(facade_, services);
    http::Request r;
    r.Method = "POST";
    r.URL.Path = "/vorerero/webrpc";
    r.RemoteAddr = "127.0.0.1:50000";
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto token =
        auth::jwt::Sign(auth::jwt::StandardClaims{.ExpiresAt = now + 600, .IssuedAt = now, .Subject = "alice"}.ToJSON(),
                        "HS512", "alice-password-hash");
    EXPECT_TRUE(token);
    r.Header = {{"Authorization", {"Bearer " + token.value_or("")}}};
    http::testing::ResponseRecorder w;
    Call c{w, r};
    return m(web, c, bucket);
  }

  std::map<std::string, int> calls_;  // of every layer callWeb makes
};

Reply removeNamed(const vorereroWebHandlers& h, Call& c, const std::string& bucket) {
  return h.RemoveObject(c, RemoveObjectArgs{.Objects = {{.Name = "f/k"}}, .BucketName = bucket});
}
Reply removeFolder(const vorereroWebHandlers& h, Call& c, const std::string& bucket) {
  return h.RemoveObject(c, RemoveObjectArgs{.Objects = {{.Name = "f/"}}, .BucketName = bucket});
}
Reply removeFolderVersions(const vorereroWebHandlers& h, Call& c, const std::string& bucket) {
  return h.RemoveObject(c, RemoveObjectArgs{.Objects = {{.Name = "f/"}}, .BucketName = bucket, .VersionDelete = true});
}
Reply setMetadata(const vorereroWebHandlers& h, Call& c, const std::string& bucket) {
  return h.SetObjectMetadata(
      c, SetObjectMetadataArgs{.Bucket = bucket, .Object = "f/k", .UserDefined = {{"X-Amz-Meta-A", "1"}}});
}

TEST_F(ObjectChangesTest, AKeyWrittenOverAfterTheCheckKeepsItsNewData) {
  struct {
    std::string what;
    std::string versioning;
    ObjectChangesTest::webMethod method;
    bool removes;  // without a race, the key is gone afterwards
  } cases[] = {
      {"a named key", "Disabled", removeNamed, true},
      {"a named key, versioning suspended", "Suspended", removeNamed, true},
      {"a folder", "Disabled", removeFolder, true},
      {"a folder's null versions", "Disabled", removeFolderVersions, true},
      {"a folder's null versions, versioning suspended", "Suspended", removeFolderVersions, true},
      {"metadata", "Disabled", setMetadata, false},
      {"metadata, versioned", "Enabled", setMetadata, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (bool race : {false, true}) {
      SCOPED_TRACE(c.what + (race ? ", written over" : ""));
      const conf::VirtualBucket vb = bucket("changes" + std::to_string(n++), c.versioning);
      put(vb, "f/k", "old");
      const Reply got = callWeb(vb, "f/k", race, c.method);
      auto now = get(vb, "f/k");
      auto latest = reads()->GetObjectInfo(ctx_, vb, "f/k", {});
      const bool gone = !latest || latest->IsDeleteMarker;
      if (race) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Code, 412);
        EXPECT_EQ(got.error().Message, "At least one of the pre-conditions you specified did not hold");
        ASSERT_TRUE(now) << now.error().Message();
        EXPECT_EQ(*now, "new");
      } else {
        ASSERT_TRUE(got) << got.error().Message;
        EXPECT_EQ(gone, c.removes);
        if (!c.removes) {
          ASSERT_TRUE(now) << now.error().Message();
          EXPECT_EQ(*now, "old");
        }
      }
    }
  }
}

// A delete marker has no metadata: the key's latest being one answers
// NoSuchKey, as S3's read does, and nothing is written; the marker named by
// its version answers MethodNotAllowed.
TEST_F(ObjectChangesTest, TheMetadataOfADeleteMarkerIsNoSuchKey) {
  const conf::VirtualBucket vb = bucket("markers", "Enabled");
  put(vb, "f/k", "old");
  auto marker = writes()->DeleteObject(ctx_, vb, "f/k", {});
  ASSERT_TRUE(marker && marker->IsDeleteMarker);
  const std::string markerID = marker->VersionID;
  const APIError noSuchKey = getAPIError(ErrNoSuchKey);
  const APIError notAllowed = getAPIError(ErrMethodNotAllowed);
  struct {
    std::string what;
    webMethod method;
    const APIError& want;
  } cases[] = {
      {"set", setMetadata, noSuchKey},
      {"get",
       [](const vorereroWebHandlers& h, Call& c, const std::string& b) {
         return h.GetObjectMetadata(c, ObjectMetadataArgs{.Bucket = b, .Object = "f/k", .VersionID = {}});
       },
       noSuchKey},
      {"get the marker's version",
       [markerID](const vorereroWebHandlers& h, Call& c, const std::string& b) {
         return h.GetObjectMetadata(c, ObjectMetadataArgs{.Bucket = b, .Object = "f/k", .VersionID = markerID});
       },
       notAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply got = callWeb(vb, "f/k", false, c.method);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code, c.want.HTTPStatusCode);
    EXPECT_EQ(got.error().Message, c.want.Description);
  }
  auto latest = reads()->GetObjectInfo(ctx_, vb, "f/k", {});
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->IsDeleteMarker);
  EXPECT_EQ(latest->VersionID, markerID);
}

// Names from the console are header names, stored as the S3 side spells
// them: a "Content-Type" typed in the console is the object's content type.
TEST_F(ObjectChangesTest, MetadataNamesAreStoredAsTheS3SideSpellsThem) {
  const conf::VirtualBucket vb = bucket("spelling", "Disabled");
  put(vb, "f/k", "old");
  const Reply got = callWeb(vb, "f/k", false, [](const vorereroWebHandlers& h, Call& c, const std::string& b) {
    return h.SetObjectMetadata(
        c, SetObjectMetadataArgs{.Bucket = b,
                                 .Object = "f/k",
                                 .UserDefined = {{"Content-Type", "text/plain"}, {"x-amz-meta-colour", "red"}}});
  });
  ASSERT_TRUE(got) << got.error().Message;
  auto info = reads()->GetObjectInfo(ctx_, vb, "f/k", {});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ContentType, "text/plain");
  std::vector<std::string> names;
  for (const auto& [k, v] : info->UserDefined) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "X-Amz-Meta-Colour"}));
  auto now = get(vb, "f/k");
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, "old");
}

// A folder, or the whole bucket, named again and again, or under another
// folder named, is walked once and each object deleted once: a call of
// many such names cannot make the server list and hold a bucket's objects
// once per name.
TEST_F(ObjectChangesTest, NamesRepeatedOrNestedAreWalkedOnce) {
  const conf::VirtualBucket vb = bucket("repeated", "Disabled");
  for (const char* key : {"f/k", "f/g/k", "h"}) put(vb, key, "old");
  std::vector<WebObjectVersion> entries(200, WebObjectVersion{.Name = "f/"});
  for (const char* name : {"f/g/", "f/k", "f/k", "", "f/"}) entries.push_back({.Name = name});
  const Reply got = callWeb(vb, "f/k", false, [entries](const vorereroWebHandlers& h, Call& c, const std::string& b) {
    return h.RemoveObject(c, RemoveObjectArgs{.Objects = entries, .BucketName = b});
  });
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(calls_["list"], 1);
  EXPECT_EQ(calls_["info"], 1);  // "f/k", named twice
  EXPECT_EQ(calls_["delete"], 3);
  for (const char* key : {"f/k", "f/g/k", "h"}) EXPECT_FALSE(reads()->GetObjectInfo(ctx_, vb, key, {})) << key;
}

Reply emptyAll(const vorereroWebHandlers& h, Call& c, const std::string& bucket) {
  return h.EmptyBucket(c, EmptyBucketArgs{.BucketName = bucket});
}
Reply emptyVersions(const vorereroWebHandlers& h, Call& c, const std::string& bucket) {
  return h.EmptyBucket(c, EmptyBucketArgs{.BucketName = bucket, .VersionDelete = true});
}

// Runs race once, just before the first delete of key goes below, on
// whichever layer sees it first.
class beforeDeleteOf final : public MiddlewareLayerBase {
 public:
  beforeDeleteOf(std::shared_ptr<MiddlewareLayer> next, std::string key, std::shared_ptr<std::once_flag> once,
                 std::function<void()> race)
      : MiddlewareLayerBase(std::move(next)), key_(std::move(key)), once_(std::move(once)), race_(std::move(race)) {}

  Result<ObjectInfo> DeleteObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                  const ObjectOptions& opts) override {
    if (object == key_) std::call_once(*once_, race_);
    return Next()->DeleteObject(ctx, vb, object, opts);
  }

 private:
  std::string key_;
  std::shared_ptr<std::once_flag> once_;
  std::function<void()> race_;
};

TEST_F(ObjectChangesTest, EmptyBucketLeavesWhatArrivedAfterItsChecks) {
  struct {
    std::string versioning;
    ObjectChangesTest::webMethod method;
    bool atDelete;  // "a" written over just before its delete, else between the passes
  } cases[] = {{"Disabled", emptyAll, false},
               {"Disabled", emptyAll, true},
               {"Enabled", emptyVersions, false},
               {"Enabled", emptyVersions, true}};
  int n = 0;
  for (const auto& [versioning, method, atDelete] : cases) {
    SCOPED_TRACE(versioning + (atDelete ? ", written over at its delete" : ", written between the passes"));
    const conf::VirtualBucket vb = bucket("emptied" + std::to_string(n++), versioning);
    put(vb, "a", "1");
    put(vb, "f/b", "2");
    webServices services{.s3 = handlers_->Services()};
    // The check pass makes one layer; the delete pass begins with the next,
    // then one for each delete (on the delete's own thread).
    std::atomic<int> made = 0;
    auto once = std::make_shared<std::once_flag>();
    services.registryLayer = [&]() -> Result<std::shared_ptr<MiddlewareLayer>> {
      const int nth = ++made;
      if (nth == 2 && !atDelete) {
        put(vb, "late", "3");
        put(vb, "a", "new");
      }
      VORERERO_TRY(auto layer, newRegistryLayer(handlers_->Services()));
      if (nth <= 2 || !atDelete) return layer;
      return std::make_shared<beforeDeleteOf>(std::move(layer), "a", once, [&] { put(vb, "a", "new"); });
    };
    const Reply got = callWith(services, method, vb.Name);
    ASSERT_TRUE(got) << got.error().Message;
    auto left = reads()->GetObjectInfo(ctx_, vb, "f/b", {});
    EXPECT_TRUE(!left || left->IsDeleteMarker);
    auto a = get(vb, "a");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(*a, "new");
    if (!atDelete) {
      auto late = get(vb, "late");
      ASSERT_TRUE(late) << late.error().Message();
      EXPECT_EQ(*late, "3");
    }
  }
}

}  // namespace
}  // namespace vorerero::cmd::webrpc
