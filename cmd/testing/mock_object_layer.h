// A GoogleMock ObjectLayer for tests of object-layer callers.
#pragma once

#include <gmock/gmock.h>

#include "cmd/get_object_reader.h"
#include "cmd/object_layer.h"
#include "cmd/put_obj_reader.h"

namespace vorerero::cmd::testing {

// Stands in for a whole ObjectLayer, with each method marked override so that a change of the
// interface shows up as a build error here. The short aliases only keep the signatures readable
// and name the same types as the interface. A call without an expectation is reported as
// uninteresting and gets the default action; NiceMock silences that report and StrictMock turns it
// into a failure.
class MockObjectLayer : public ObjectLayer {
 public:
  using Str = std::string;
  using Parts = std::vector<CompletePart>;
  using Objects = std::vector<ObjectIdentifier>;
  using Opts = ObjectOptions;
  using HealFn = std::function<Error(const std::string&, const std::string&)>;
  using Heal = radazi::HealResultItem;

  MOCK_METHOD(Error, AbortMultipartUpload, (const Context&, const Str&, const Str&, const Str&, const Parts&),
              (override));
  MOCK_METHOD(Result<ObjectInfo>, CompleteMultipartUpload,
              (const Context&, const Str&, const Str&, const Str&, const Parts&, const Opts&), (override));
  MOCK_METHOD(Result<ObjectInfo>, CopyObject,
              (const Context&, const Str&, const Str&, const Str&, const Str&, const ObjectInfo&, const Opts&,
               const Opts&),
              (override));
  // Five strings and then three int64_t stand in a row, so swapped arguments still compile. Give
  // each position a distinct value in a test, or a mix-up goes unnoticed.
  MOCK_METHOD(Result<PartInfo>, CopyObjectPart,
              (const Context&, const Str&, const Str&, const Str&, const Str&, const Str&, int64_t, int64_t, int64_t,
               const ObjectInfo&, const Opts&, const Opts&),
              (override));
  MOCK_METHOD(Error, DeleteBucket, (const Context&, const Str&), (override));
  MOCK_METHOD(Error, DeleteBucketPolicy, (const Context&, const Str&), (override));
  // The per-object outcome travels through the DeleteCodes reference, argument 3, besides the
  // returned Error; a test that needs both combines SetArgReferee<3> with Return in DoAll.
  MOCK_METHOD(Error, DeleteMultipleObjects, (const Context&, const Str&, const Objects&, DeleteCodes&), (override));
  MOCK_METHOD(Result<ObjectInfo>, DeleteObject, (const Context&, const Str&, const Str&, const Opts&), (override));
  MOCK_METHOD(Result<BucketInfo>, GetBucketInfo, (const Context&, const Str&), (override));
  MOCK_METHOD(Result<std::string>, GetBucketLocation, (const Context&, const Str&), (override));
  // Return hands out copies of one shared_ptr, so repeated calls share a single Policy and a
  // change made through one result is seen through the next.
  MOCK_METHOD(Result<std::shared_ptr<policy::Policy>>, GetBucketPolicy, (const Context&, const Str&), (override));
  // Only an Error is returned; the object's bytes go to the io::Writer, argument 5, so an action
  // that plays a successful read has to write them there itself.
  MOCK_METHOD(Error, GetObject,
              (const Context&, const Str&, const Str&, int64_t, int64_t, io::Writer&, const Str&, const Opts&),
              (override));
  MOCK_METHOD(Result<ObjectInfo>, GetObjectInfo, (const Context&, const Str&, const Str&, const Opts&), (override));
  // The reader is owned by the caller through a unique_ptr, so an action for several calls has to
  // create a new one each time.
  MOCK_METHOD(Result<std::unique_ptr<GetObjectReader>>, GetObjectNInfo,
              (const Context&, const Str&, const Str&, const HTTPRangeSpec*, const Header&, LockType, const Opts&),
              (override));
  MOCK_METHOD(Error, HeadBucket, (const Context&, const Str&), (override));
  MOCK_METHOD(Result<Heal>, HealBucket, (const Context&, const Str&, bool, bool), (override));
  MOCK_METHOD(Result<Heal>, HealFormat, (const Context&, bool), (override));
  // The two bool arguments are adjacent and a bool also converts to an integer without complaint,
  // so check them by position.
  MOCK_METHOD(Result<Heal>, HealObject, (const Context&, const Str&, const Str&, bool, bool, radazi::HealScanMode),
              (override));
  MOCK_METHOD(Error, HealObjects, (const Context&, const Str&, const Str&, const HealFn&), (override));
  // Without an action this and the other bool queries answer false, GoogleMock's default for bool,
  // so a test of a supported feature has to switch it on.
  MOCK_METHOD(bool, IsCompressionSupported, (), (override));
  MOCK_METHOD(bool, IsEncryptionSupported, (), (override));
  MOCK_METHOD(bool, IsListenBucketSupported, (), (override));
  MOCK_METHOD(bool, IsNotificationSupported, (), (override));
  MOCK_METHOD(Result<std::vector<BucketInfo>>, ListBuckets, (const Context&), (override));
  MOCK_METHOD(Result<std::vector<BucketInfo>>, ListBucketsHeal, (const Context&), (override));
  MOCK_METHOD(Result<ListMultipartsInfo>, ListMultipartUploads,
              (const Context&, const Str&, const Str&, const Str&, const Str&, const Str&, int64_t), (override));
  MOCK_METHOD(Result<ListPartsInfo>, ListObjectParts,
              (const Context&, const Str&, const Str&, const Str&, int64_t, int64_t, const Opts&), (override));
  MOCK_METHOD(Result<ListObjectVersionsInfo>, ListObjectVersions,
              (const Context&, const Str&, const Str&, const Str&, const Str&, const Str&, int64_t), (override));
  MOCK_METHOD(Result<ListObjectsInfo>, ListObjects,
              (const Context&, const Str&, const Str&, const Str&, const Str&, int64_t), (override));
  MOCK_METHOD(Result<ListObjectsV2Info>, ListObjectsV2,
              (const Context&, const Str&, const Str&, const Str&, const Str&, int64_t, bool, const Str&), (override));
  MOCK_METHOD(Error, MakeBucketWithLocation, (const Context&, const Str&, const Str&), (override));
  MOCK_METHOD(Result<std::string>, NewMultipartUpload, (const Context&, const Str&, const Str&, const Opts&),
              (override));
  MOCK_METHOD(Result<ObjectInfo>, PutChunkedObject,
              (const Context&, const Str&, const Str&, const QueryValues&, PutObjReader&, const Opts&), (override));
  MOCK_METHOD(Result<ObjectInfo>, PutObject, (const Context&, const Str&, const Str&, PutObjReader&, const Opts&),
              (override));
  MOCK_METHOD(Result<PartInfo>, PutObjectPart,
              (const Context&, const Str&, const Str&, const Str&, int64_t, PutObjReader&, const Opts&), (override));
  MOCK_METHOD(Error, ReloadFormat, (const Context&, bool), (override));
  MOCK_METHOD(Error, SetBucketPolicy, (const Context&, const Str&, const policy::Policy&), (override));
  MOCK_METHOD(Error, Shutdown, (const Context&), (override));
  // The method has the same name as its return type, and inside the class that name means the
  // method; the cmd:: qualifier reaches the type.
  MOCK_METHOD(cmd::StorageInfo, StorageInfo, (const Context&), (override));
};

}  // namespace vorerero::cmd::testing
