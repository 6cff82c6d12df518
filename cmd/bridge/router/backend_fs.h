// vorereroFSObjects: the backend client of a filesystem backend ("fs"). It
// serves every operation from a filesystem store on the backend's root and
// adds the byte accounting per backend that the network transport of the
// other backends feeds, and a bucket location from the configuration.
//
// Thread safety: as the store; no state of its own beyond the stop signal.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/bridge/bridge.h"
#include "cmd/bridge/router/forwarding_object_layer.h"
#include "cmd/fs/fs_objects.h"

namespace vorerero::bridge::router {

using BridgeFn = std::function<std::shared_ptr<Bridge>()>;

class vorereroFSObjects final : public forwardingObjectLayer {
 public:
  vorereroFSObjects(std::shared_ptr<cmd::fs::FSObjects> store, std::string backendName, std::string fsPath,
                    std::pair<Context, CancelFunc> done, BridgeFn bridge);

  // Data bytes pulled by the store count as sent, then the object's fs.json
  // (not for the meta bucket).
  Result<cmd::ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions& opts) override;
  Result<cmd::PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const std::string& uploadID, int64_t partID, cmd::PutObjReader& data,
                                      const cmd::ObjectOptions& opts) override;
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const std::string& uploadID,
                                                  const std::vector<cmd::CompletePart>& parts,
                                                  const cmd::ObjectOptions& opts) override;
  // The fs.json counts as received, and every data byte the caller reads.
  Result<cmd::ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                        const cmd::ObjectOptions& opts) override;
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header& h, cmd::LockType lockType,
                                                               const cmd::ObjectOptions& opts) override;
  // A successful shutdown ends the store's disk-usage crawl; repeating it is
  // harmless.
  Error Shutdown(const Context& ctx) override;
  // The name of the backend's last upstream region (empty when it has none).
  Result<std::string> GetBucketLocation(const Context& ctx, const std::string& bucket) override;

  const std::string& fsPath() const { return fsPath_; }

 private:
  void countMetadataFile(const std::string& bucket, const std::string& object, bool sent) const;

  std::shared_ptr<cmd::fs::FSObjects> store_;
  std::string backendName_;
  std::string fsPath_;
  std::pair<Context, CancelFunc> done_;
  BridgeFn bridge_;
};

// Opens the store at path; its crawl runs until the layer's Shutdown.
Result<std::shared_ptr<cmd::ObjectLayer>> NewTransferLoggingFSObjectLayer(const std::string& backendName,
                                                                          const std::string& path, BridgeFn bridge);

}  // namespace vorerero::bridge::router
