// ObjectLayer: the contract every storage backend fulfils (the filesystem
// store, the S3-compatible backend clients, the cloud gateways, the
// write-back cache adapter) and that the routers, start-up and the S3
// handlers call.
//
// Thread safety: implementations are called from many request tasks at once
// and must be safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/errors/api_errors.h"
#include "cmd/http_header.h"
#include "cmd/httprange.h"
#include "cmd/object_info.h"
#include "cmd/object_options.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/policy/policy.h"

namespace vorerero::cmd {

class GetObjectReader;
class PutObjReader;

// Query values of a request: a name may carry several values.
using QueryValues = std::multimap<std::string, std::string>;

// Per-object result codes of a multi-object delete, by object name.
using DeleteCodes = std::map<std::string, APIErrorCode>;

class ObjectLayer {
 public:
  virtual ~ObjectLayer() = default;

  // uploadedParts: the parts uploaded so far as the caller knows them
  // (possibly empty).
  virtual Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                     const std::string& uploadID, const std::vector<CompletePart>& uploadedParts) = 0;
  virtual Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                     const std::string& object, const std::string& uploadID,
                                                     const std::vector<CompletePart>& parts,
                                                     const ObjectOptions& opts) = 0;
  virtual Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                        const std::string& destBucket, const std::string& destObject,
                                        const ObjectInfo& srcInfo, const ObjectOptions& srcOpts,
                                        const ObjectOptions& destOpts) = 0;
  virtual Result<PartInfo> CopyObjectPart(const Context& ctx, const std::string& srcBucket,
                                          const std::string& srcObject, const std::string& destBucket,
                                          const std::string& destObject, const std::string& uploadID, int64_t partID,
                                          int64_t startOffset, int64_t length, const ObjectInfo& srcInfo,
                                          const ObjectOptions& srcOpts, const ObjectOptions& destOpts) = 0;
  virtual Error DeleteBucket(const Context& ctx, const std::string& bucket) = 0;
  virtual Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket) = 0;
  // Reads and writes codes: an object already mapped to a non-zero code is
  // skipped; afterwards every attempted object maps to its result code (0
  // for success). The result reports a failure of the call as a whole.
  virtual Error DeleteMultipleObjects(const Context& ctx, const std::string& bucket,
                                      const std::vector<ObjectIdentifier>& objects, DeleteCodes& codes) = 0;
  virtual Result<ObjectInfo> DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                          const ObjectOptions& opts) = 0;
  virtual Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) = 0;
  virtual Result<std::string> GetBucketLocation(const Context& ctx, const std::string& bucket) = 0;
  virtual Result<std::shared_ptr<policy::Policy>> GetBucketPolicy(const Context& ctx, const std::string& bucket) = 0;
  // Writes length bytes from startOffset to writer. etag: the ETag the
  // object must still have (empty for any).
  virtual Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t startOffset,
                          int64_t length, io::Writer& writer, const std::string& etag, const ObjectOptions& opts) = 0;
  virtual Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                           const ObjectOptions& opts) = 0;
  // rs: nullptr for the whole object. The headers reach the decrypting
  // reader (SSE-C keys); lockType is held for the life of the reader.
  virtual Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                                  const std::string& object, const HTTPRangeSpec* rs,
                                                                  const Header& h, LockType lockType,
                                                                  const ObjectOptions& opts) = 0;
  virtual Error HeadBucket(const Context& ctx, const std::string& bucket) = 0;
  virtual Result<radazi::HealResultItem> HealBucket(const Context& ctx, const std::string& bucket, bool dryRun,
                                                    bool remove) = 0;
  virtual Result<radazi::HealResultItem> HealFormat(const Context& ctx, bool dryRun) = 0;
  virtual Result<radazi::HealResultItem> HealObject(const Context& ctx, const std::string& bucket,
                                                    const std::string& object, bool dryRun, bool remove,
                                                    radazi::HealScanMode scanMode) = 0;
  virtual Error HealObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                            const std::function<Error(const std::string& bucket, const std::string& object)>& fn) = 0;
  virtual bool IsCompressionSupported() = 0;
  virtual bool IsEncryptionSupported() = 0;
  virtual bool IsListenBucketSupported() = 0;
  virtual bool IsNotificationSupported() = 0;
  virtual Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) = 0;
  virtual Result<std::vector<BucketInfo>> ListBucketsHeal(const Context& ctx) = 0;
  virtual Result<ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                          const std::string& prefix, const std::string& keyMarker,
                                                          const std::string& uploadIDMarker,
                                                          const std::string& delimiter, int64_t maxUploads) = 0;
  virtual Result<ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket,
                                                const std::string& object, const std::string& uploadID,
                                                int64_t partNumberMarker, int64_t maxParts,
                                                const ObjectOptions& opts) = 0;
  virtual Result<ListObjectVersionsInfo> ListObjectVersions(const Context& ctx, const std::string& bucket,
                                                            const std::string& prefix, const std::string& marker,
                                                            const std::string& versionMarker,
                                                            const std::string& delimiter, int64_t maxKeys) = 0;
  virtual Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                              const std::string& marker, const std::string& delimiter,
                                              int64_t maxKeys) = 0;
  // A backend without a listing of its own lists version 1 from
  // continuationToken, else startAfter, and returns the next marker as
  // NextContinuationToken.
  virtual Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix, const std::string& continuationToken,
                                                  const std::string& delimiter, int64_t maxKeys, bool fetchOwner,
                                                  const std::string& startAfter) = 0;
  virtual Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string& location) = 0;
  virtual Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                 const std::string& object, const ObjectOptions& opts) = 0;
  // An object sent as a chunked upload.
  virtual Result<ObjectInfo> PutChunkedObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                              const QueryValues& query, PutObjReader& data,
                                              const ObjectOptions& opts) = 0;
  virtual Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                       PutObjReader& data, const ObjectOptions& opts) = 0;
  virtual Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const std::string& uploadID, int64_t partID, PutObjReader& data,
                                         const ObjectOptions& opts) = 0;
  virtual Error ReloadFormat(const Context& ctx, bool dryRun) = 0;
  virtual Error SetBucketPolicy(const Context& ctx, const std::string& bucket, const policy::Policy& policy) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
  virtual cmd::StorageInfo StorageInfo(const Context& ctx) = 0;
};

}  // namespace vorerero::cmd
