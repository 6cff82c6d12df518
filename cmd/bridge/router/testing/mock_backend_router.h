// A GoogleMock BackendRouter for tests of router callers.
#pragma once

#include <gmock/gmock.h>

#include "cmd/bridge/router/backend_base.h"

namespace vorerero::bridge::router::testing {

// Replaces a BackendRouter with GoogleMock methods, so a test decides per call what the router
// answers and checks which arguments it was given. Expectations have to be set before the code
// under test makes its calls, and they are verified when the mock is destroyed. A call with no
// expectation is not a failure by default: gmock prints a warning and returns the return type's
// default value. Wrap the mock in StrictMock to make such calls fail, or in NiceMock to silence
// them.
class MockBackendRouter : public BackendRouter {
 public:
  using Str = std::string;
  using VB = conf::VirtualBucket;
  using Opts = cmd::ObjectOptions;
  using Parts = std::vector<cmd::CompletePart>;

  // Without an action this returns a default Error, which means no error, so the caller takes an
  // abort nobody planned for as a success.
  MOCK_METHOD(Error, AbortMultipartUpload, (const Context&, const VB&, const Str&, const Str&, const Parts&),
              (override));
  MOCK_METHOD(Result<cmd::ObjectInfo>, CompleteMultipartUpload,
              (const Context&, const VB&, const Str&, const Str&, const Parts&, const Opts&), (override));
  MOCK_METHOD(Result<cmd::ObjectInfo>, CopyObject,
              (const Context&, const VB&, const Str&, const VB&, const Str&, const cmd::ObjectInfo&, const Opts&,
               const Opts&),
              (override));
  MOCK_METHOD(Result<cmd::PartInfo>, CopyObjectPart,
              (const Context&, const VB&, const Str&, const VB&, const Str&, const Str&, int64_t, int64_t, int64_t,
               const cmd::ObjectInfo&, const Opts&, const Opts&),
              (override));
  MOCK_METHOD(Error, DeleteBucket, (const Context&, const VB&), (override));
  // The codes are argument 3, counting from 0, and a non-const reference. A test fills them with
  // SetArgReferee<3> ahead of the Return.
  MOCK_METHOD(Error, DeleteMultipleObjects,
              (const Context&, const VB&, const std::vector<cmd::ObjectIdentifier>&, cmd::DeleteCodes&), (override));
  MOCK_METHOD(Result<cmd::ObjectInfo>, DeleteObject, (const Context&, const VB&, const Str&, const Opts&), (override));
  MOCK_METHOD(Result<cmd::ObjectInfo>, GetObjectInfo, (const Context&, const VB&, const Str&, const Opts&), (override));
  // The result holds a unique_ptr and cannot be copied, so a plain Return does not fit. Use
  // Return(ByMove(...)) for a single call, or a lambda that builds a new reader for repeated
  // calls.
  MOCK_METHOD(Result<std::unique_ptr<cmd::GetObjectReader>>, GetObjectNInfo,
              (const Context&, const VB&, const Str&, const cmd::HTTPRangeSpec*, const cmd::Header&, cmd::LockType,
               const Opts&),
              (override));
  MOCK_METHOD(Result<cmd::ListMultipartsInfo>, ListMultipartUploads,
              (const Context&, const VB&, const Str&, const Str&, const Str&, const Str&, int64_t), (override));
  MOCK_METHOD(Result<cmd::ListPartsInfo>, ListObjectParts,
              (const Context&, const VB&, const Str&, const Str&, int64_t, int64_t, const Opts&), (override));
  MOCK_METHOD(Result<cmd::ListObjectVersionsInfo>, ListObjectVersions,
              (const Context&, const VB&, const Str&, const Str&, const Str&, const Str&, int64_t), (override));
  MOCK_METHOD(Result<cmd::ListObjectsInfo>, ListObjects,
              (const Context&, const VB&, const Str&, const Str&, const Str&, int64_t), (override));
  MOCK_METHOD(Result<cmd::ListObjectsV2Info>, ListObjectsV2,
              (const Context&, const VB&, const Str&, const Str&, const Str&, int64_t, bool, const Str&), (override));
  MOCK_METHOD(Error, MakeBucket, (const Context&, const VB&), (override));
  MOCK_METHOD(Result<std::string>, NewMultipartUpload, (const Context&, const VB&, const Str&, const Opts&),
              (override));
  MOCK_METHOD(Result<cmd::ObjectInfo>, PutObject,
              (const Context&, const VB&, const Str&, cmd::PutObjReader&, const Opts&), (override));
  MOCK_METHOD(Result<cmd::PartInfo>, PutObjectPart,
              (const Context&, const VB&, const Str&, const Str&, int64_t, cmd::PutObjReader&, const Opts&),
              (override));
  // Without an action this gives an empty vector, so the caller sees a router with no regions.
  MOCK_METHOD(std::vector<std::string>, Regions, (), (override));
  MOCK_METHOD(std::vector<std::string>, UpstreamBackends, (), (override));
};

}  // namespace vorerero::bridge::router::testing
