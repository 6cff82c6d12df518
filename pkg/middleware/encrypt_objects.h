// encryptObjects: gateway-side encryption in the object chain, below the
// registry layer. Writes into a bucket with encryption on (or any write
// when forced) are encrypted under a fresh content key from the default
// KMS provider, and the instance handed down (ActiveSegment) records the
// sealed key and the stored size of each part. Reads decrypt whatever
// instance carries such a record, fetching below only the stored packages
// that hold the client's range.
//
// Every operation it implements needs ActiveSegment in the options; the
// registry layer or the building task always sets it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/bridge/router/backend_fs.h"
#include "cmd/get_object_reader.h"
#include "cmd/middleware_layer.h"
#include "cmd/put_obj_reader.h"

namespace vorerero::middleware {

class encryptObjects final : public cmd::MiddlewareLayerBase {
 public:
  // forceEncryption: encrypt every write, whatever the bucket says.
  encryptObjects(std::shared_ptr<cmd::MiddlewareLayer> next, bool forceEncryption, bridge::router::BridgeFn bridge);

  Result<cmd::ObjectInfo> PutObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions& opts) override;
  Result<std::string> NewMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                         const cmd::ObjectOptions& opts) override;
  Result<cmd::PartInfo> PutObjectPart(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                      const std::string& uploadID, int64_t partID, cmd::PutObjReader& data,
                                      const cmd::ObjectOptions& opts) override;
  Result<cmd::PartInfo> CopyObjectPart(const Context& ctx, const conf::VirtualBucket& srcVB,
                                       const std::string& srcObject, const conf::VirtualBucket& destVB,
                                       const std::string& destObject, const std::string& uploadID, int64_t partID,
                                       int64_t startOffset, int64_t length, const cmd::ObjectInfo& srcInfo,
                                       const cmd::ObjectOptions& srcOpts, const cmd::ObjectOptions& destOpts) override;
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                  const std::string& object, const std::string& uploadID,
                                                  const std::vector<cmd::CompletePart>& parts,
                                                  const cmd::ObjectOptions& opts) override;
  // Always asks below for the read lock. The reader's ObjInfo is empty: the
  // registry layer above fills it in.
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context& ctx, const conf::VirtualBucket& vb,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header& h, cmd::LockType lockType,
                                                               const cmd::ObjectOptions& opts) override;

 private:
  bool forceEncryption_;
  bridge::router::BridgeFn bridge_;
};

std::shared_ptr<cmd::MiddlewareLayer> NewEncryptionLayer(std::shared_ptr<cmd::MiddlewareLayer> next,
                                                         bool forceEncryption, bridge::router::BridgeFn bridge);

}  // namespace vorerero::middleware
