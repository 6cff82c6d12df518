// TarnelAdapter: the cache cluster as an object layer, the one upstream of
// the write-back and read cache routers. Every object, part and assembled
// multipart object is one cluster object under a key the cluster chooses;
// callers name objects by the key's UUID text, and bucket names are
// ignored. The adapter keeps no state: the registry remembers which key
// holds what.
//
// Thread safety: any number of calls at once, on one adapter or several
// over one client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/gateway_unsupported.h"
#include "cmd/get_object_reader.h"
#include "cmd/put_obj_reader.h"
#include "tarnel/pkg/cache/client.h"

namespace vorerero::wbc {

// Every part but the last of an assembled object holds at least this many
// bytes.
inline constexpr int64_t kMinPartSize = 5'000'000;

// Writes of unknown size (-1), and completions naming a part of unknown
// stored size, fail with this before anything is written.
extern const Error ErrUnknownSize;

class TarnelAdapter final : public cmd::GatewayUnsupported {
 public:
  // REQUIRES: client is not null.
  explicit TarnelAdapter(std::shared_ptr<tarnel::cache::Client> client) : Client(std::move(client)) {}

  // An empty ObjInfo. A suffix range is resolved against the stored size
  // of opts.ActiveSegment (required for one), as the cluster reads only
  // absolute ranges.
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header& h, cmd::LockType lockType,
                                                               const cmd::ObjectOptions& opts) override;
  // Name is the new key. REQUIRES: opts.Rollbacks, which gets the key's
  // removal. A degraded write is a success.
  Result<cmd::ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions& opts) override;
  // Removing a key no node holds succeeds; a removal that some node did
  // not confirm fails, so that the caller tries it again.
  Result<cmd::ObjectInfo> DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                       const cmd::ObjectOptions& opts) override;
  // The upload id is the object name.
  Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const cmd::ObjectOptions& opts) override;
  // ETag is the part's key. REQUIRES: opts.Rollbacks.
  Result<cmd::PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const std::string& uploadID, int64_t partID, cmd::PutObjReader& data,
                                      const cmd::ObjectOptions& opts) override;
  // Writes the parts (keys in their ETags, sizes in UpstreamSize) as one
  // new object in part-number order, then removes them: at once, or with
  // opts.AfterCommit when given. opts.Rollbacks, when given, gets the new
  // object's removal. ETag is the hex MD5 of the whole content.
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const std::string& uploadID,
                                                  const std::vector<cmd::CompletePart>& parts,
                                                  const cmd::ObjectOptions& opts) override;
  // Removes every part's key; failures are logged only.
  Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                             const std::string& uploadID, const std::vector<cmd::CompletePart>& parts) override;

  Error Shutdown(const Context& ctx) override;
  cmd::StorageInfo StorageInfo(const Context& ctx) override;
  Error DeleteBucket(const Context& ctx, const std::string& bucket) override;
  Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string& location) override;
  Error HeadBucket(const Context& ctx, const std::string& bucket) override;
  Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t startOffset,
                  int64_t length, io::Writer& writer, const std::string& etag, const cmd::ObjectOptions& opts) override;
  Result<cmd::BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override;
  Result<std::vector<cmd::BucketInfo>> ListBuckets(const Context& ctx) override;
  Result<cmd::ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                           const std::string& marker, const std::string& delimiter,
                                           int64_t maxKeys) override;
  Result<cmd::ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                        const cmd::ObjectOptions& opts) override;

  std::shared_ptr<tarnel::cache::Client> Client;

 private:
  // The written key's text; its removal added to rollbacks when a key came
  // back, also with a failure.
  Result<std::string> write(const Context& ctx, io::Reader& data, int64_t size, cmd::Rollbacker* rollbacks) const;
};

}  // namespace vorerero::wbc
