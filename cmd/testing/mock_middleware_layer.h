// A GoogleMock MiddlewareLayer for tests of layers and of their callers.
#pragma once

#include <gmock/gmock.h>

#include "cmd/get_object_reader.h"
#include "cmd/middleware_layer.h"

namespace vorerero::cmd::testing {

// Each mocked method is marked override, so a signature that drifts from MiddlewareLayer stops the
// build. Buckets arrive as VirtualBucket records here, where MockObjectLayer takes strings. A call
// without an expectation gets GoogleMock's default action, a default-constructed result where the
// type allows one, so a test has to set the results it depends on.
class MockMiddlewareLayer : public MiddlewareLayer {
 public:
  using VB = conf::VirtualBucket;
  using Str = std::string;
  using Parts = std::vector<CompletePart>;
  using Objects = std::vector<ObjectIdentifier>;

  MOCK_METHOD(Error, AbortMultipartUpload, (const Context&, const VB&, const Str&, const Str&, const Parts&),
              (override));
  MOCK_METHOD(Result<ObjectInfo>, CompleteMultipartUpload,
              (const Context&, const VB&, const Str&, const Str&, const Parts&, const ObjectOptions&), (override));
  // Two bucket and string pairs of the same types follow each other, so the compiler cannot notice
  // them swapped; matchers have to go by position.
  MOCK_METHOD(Result<ObjectInfo>, CopyObject,
              (const Context&, const VB&, const Str&, const VB&, const Str&, const ObjectInfo&, const ObjectOptions&,
               const ObjectOptions&),
              (override));
  MOCK_METHOD(Result<PartInfo>, CopyObjectPart,
              (const Context&, const VB&, const Str&, const VB&, const Str&, const Str&, int64_t, int64_t, int64_t,
               const ObjectInfo&, const ObjectOptions&, const ObjectOptions&),
              (override));
  MOCK_METHOD(Error, DeleteBucket, (const Context&, const VB&), (override));
  // DeleteCodes is a non-const reference, so the callee can write to it: an action fills it with
  // SetArgReferee<3>, the context being argument 0.
  MOCK_METHOD(Error, DeleteMultipleObjects, (const Context&, const VB&, const Objects&, DeleteCodes&), (override));
  MOCK_METHOD(Result<ObjectInfo>, DeleteObject, (const Context&, const VB&, const Str&, const ObjectOptions&),
              (override));
  MOCK_METHOD(Result<ObjectInfo>, GetObjectInfo, (const Context&, const VB&, const Str&, const ObjectOptions&),
              (override));
  // The result holds a unique_ptr and cannot be copied, so build it in a lambda action, which also
  // serves repeated calls. The range is a raw pointer and is matched by address unless the matcher
  // is wrapped in Pointee.
  MOCK_METHOD(Result<std::unique_ptr<GetObjectReader>>, GetObjectNInfo,
              (const Context&, const VB&, const Str&, const HTTPRangeSpec*, const Header&, LockType,
               const ObjectOptions&),
              (override));
  MOCK_METHOD(Result<ListMultipartsInfo>, ListMultipartUploads,
              (const Context&, const VB&, const Str&, const Str&, const Str&, const Str&, int64_t), (override));
  MOCK_METHOD(Result<ListPartsInfo>, ListObjectParts,
              (const Context&, const VB&, const Str&, const Str&, int64_t, int64_t, const ObjectOptions&), (override));
  MOCK_METHOD(Result<ListObjectVersionsInfo>, ListObjectVersions,
              (const Context&, const VB&, const Str&, const Str&, const Str&, const Str&, int64_t), (override));
  MOCK_METHOD(Result<ListObjectsInfo>, ListObjects,
              (const Context&, const VB&, const Str&, const Str&, const Str&, int64_t), (override));
  MOCK_METHOD(Result<ListObjectsV2Info>, ListObjectsV2,
              (const Context&, const VB&, const Str&, const Str&, const Str&, int64_t, bool, const Str&), (override));
  MOCK_METHOD(Error, MakeBucket, (const Context&, const VB&), (override));
  MOCK_METHOD(Result<std::string>, NewMultipartUpload, (const Context&, const VB&, const Str&, const ObjectOptions&),
              (override));
  // The reader is a non-const reference, so an action can consume it as a real layer would; match
  // a particular one with Ref.
  MOCK_METHOD(Result<ObjectInfo>, PutObject,
              (const Context&, const VB&, const Str&, PutObjReader&, const ObjectOptions&), (override));
  MOCK_METHOD(Result<PartInfo>, PutObjectPart,
              (const Context&, const VB&, const Str&, const Str&, int64_t, PutObjReader&, const ObjectOptions&),
              (override));
};

}  // namespace vorerero::cmd::testing
