/*
 * Checks that a layer built on MiddlewareLayerBase hands calls it does not override to the next
 * layer with the very same arguments, and brings back that layer's reply. A mock stands at the end
 * of the chain; its matchers inspect what arrives and its canned replies are compared with what
 * the caller gets.
 */
#include "cmd/middleware_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/errors/object_api_errors.h"
#include "cmd/testing/mock_middleware_layer.h"

namespace vorerero::cmd {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::Ref;
using ::testing::Return;

// A layer that changes only PutObject; everything else must pass through.
class PutOnlyLayer : public MiddlewareLayerBase {
 public:
  using MiddlewareLayerBase::MiddlewareLayerBase;
  Result<ObjectInfo> PutObject(const Context&, const conf::VirtualBucket&, const std::string&, PutObjReader&,
                               const ObjectOptions&) override {
    // Answers without calling the next layer, which makes this the one operation that stops here.
    return Unexpected(NotImplemented{});
  }
};

TEST(MiddlewareLayerBase, ForwardsUntouched) {
  auto next = std::make_shared<testing::MockMiddlewareLayer>();
  PutOnlyLayer layer(next);
  EXPECT_EQ(layer.Next(), next);

  Context ctx = Context::Background();
  conf::VirtualBucket vb;
  HTTPRangeSpec rs{false, 10, 20};
  Header h{{"X-Amz-Server-Side-Encryption-Customer-Key", {"k"}}};
  ObjectOptions opts;
  opts.VersionID = "v";
  const Error fromNext = errors::New("from next");

  // Ref matches by address, so even an equal copy of the context, bucket, header or options would
  // fail. The names are compared by value, since the literals become temporary strings at the
  // call.
  EXPECT_CALL(*next, GetObjectNInfo(Ref(ctx), Ref(vb), Eq("o"), Eq(&rs), Ref(h), Eq(readLock), Ref(opts)))
      .WillOnce([&](auto&&...) -> Result<std::unique_ptr<GetObjectReader>> { return Unexpected(fromNext); });
  auto got = layer.GetObjectNInfo(ctx, vb, "o", &rs, h, readLock, opts);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), fromNext);

  EXPECT_CALL(*next, ListObjectsV2(Ref(ctx), Ref(vb), Eq("p"), Eq("t"), Eq("/"), Eq(7), Eq(true), Eq("s")))
      .WillOnce(Return(Result<ListObjectsV2Info>(ListObjectsV2Info{.NextContinuationToken = "n"})));
  auto page = layer.ListObjectsV2(ctx, vb, "p", "t", "/", 7, true, "s");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->NextContinuationToken, "n");

  // The numbers 2, 5 and 6 all differ, so a mix-up of partID, startOffset and length would not
  // match.
  EXPECT_CALL(*next, CopyObjectPart(_, Ref(vb), Eq("src"), Ref(vb), Eq("dst"), Eq("u"), Eq(2), Eq(5), Eq(6), _, _, _))
      .WillOnce(Return(Result<PartInfo>(PartInfo{.PartNumber = 2})));
  EXPECT_EQ(layer.CopyObjectPart(ctx, vb, "src", vb, "dst", "u", 2, 5, 6, {}, opts, opts)->PartNumber, 2);
}

TEST(MiddlewareLayerBase, DeleteCodesAreTheCallersMap) {
  auto next = std::make_shared<testing::MockMiddlewareLayer>();
  // Two layers in a row, so the map has to survive more than one forward.
  PutOnlyLayer outer(std::make_shared<PutOnlyLayer>(next));
  DeleteCodes codes{{"skip", ErrAccessDenied}};
  EXPECT_CALL(*next, DeleteMultipleObjects(_, _, _, Ref(codes)))
      .WillOnce([](auto&&, auto&&, auto&& objects, DeleteCodes& c) {
        // The entry for skip was there before the call and keeps its denial; only a gets ErrNone.
        for (const auto& o : objects) {
          if (!c.contains(o.ObjectName)) c[o.ObjectName] = ErrNone;
        }
        c["gone"] = ErrNoSuchKey;
        return Error();
      });
  conf::VirtualBucket vb;
  EXPECT_FALSE(outer.DeleteMultipleObjects(Context::Background(), vb, {{"a", ""}, {"skip", ""}}, codes));
  EXPECT_EQ(codes, (DeleteCodes{{"a", ErrNone}, {"skip", ErrAccessDenied}, {"gone", ErrNoSuchKey}}));
}

}  // namespace
}  // namespace vorerero::cmd
