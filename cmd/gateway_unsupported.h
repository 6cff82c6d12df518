// Default answers for the object-layer operations a backend adapter does
// not offer: NotImplemented (logged for the multipart-part, completion and
// policy-setting calls), and false for the capability questions. Adapters
// derive from it and override what they support.
#pragma once

#include "cmd/object_layer.h"

namespace vorerero::cmd {

// Holds no data members, so the defaults depend on nothing an adapter has to set up first.
// Operations such as GetObject, PutObject, DeleteObject and ListObjects have no default here and
// are left to the adapter. Methods marked override must match ObjectLayer exactly: a signature
// changed on one side only stops compiling and cannot turn into a separate method unnoticed.
class GatewayUnsupported : public ObjectLayer {
 public:
  // An adapter without locations that wants to answer with an empty string has to override this,
  // as the default is an error.
  Result<std::string> GetBucketLocation(const Context& ctx, const std::string& bucket) override;
  Result<ListObjectVersionsInfo> ListObjectVersions(const Context& ctx, const std::string& bucket,
                                                    const std::string& prefix, const std::string& marker,
                                                    const std::string& versionMarker, const std::string& delimiter,
                                                    int64_t maxKeys) override;
  // An adapter that implements ListObjects must still override this one to serve the second
  // listing version, because the default does not translate between the two.
  Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                          const std::string& continuationToken, const std::string& delimiter,
                                          int64_t maxKeys, bool fetchOwner, const std::string& startAfter) override;
  // Not forwarded to PutObject, so supporting plain uploads does not bring chunked ones with it.
  Result<ObjectInfo> PutChunkedObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const QueryValues& query, PutObjReader& data, const ObjectOptions& opts) override;
  // The default does not loop over DeleteObject. Callers should look at codes only after checking
  // the returned Error, since a refusal leaves codes as it was.
  Error DeleteMultipleObjects(const Context& ctx, const std::string& bucket,
                              const std::vector<ObjectIdentifier>& objects, DeleteCodes& codes) override;
  Result<ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix, const std::string& keyMarker,
                                                  const std::string& uploadIDMarker, const std::string& delimiter,
                                                  int64_t maxUploads) override;
  // Start of the multipart sequence: the upload ID returned here is what the part, listing, abort
  // and completion calls take. An adapter that overrides this alone would hand out IDs that the
  // remaining defaults then refuse, so the group is best overridden together.
  Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const ObjectOptions& opts) override;
  // Refused silently by default, whereas PutObjectPart, which also adds a part to an upload, is
  // logged.
  Result<PartInfo> CopyObjectPart(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                  const std::string& destBucket, const std::string& destObject,
                                  const std::string& uploadID, int64_t partID, int64_t startOffset, int64_t length,
                                  const ObjectInfo& srcInfo, const ObjectOptions& srcOpts,
                                  const ObjectOptions& destOpts) override;
  Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                 const std::string& uploadID, int64_t partID, PutObjReader& data,
                                 const ObjectOptions& opts) override;
  Result<ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket, const std::string& object,
                                        const std::string& uploadID, int64_t partNumberMarker, int64_t maxParts,
                                        const ObjectOptions& opts) override;
  Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                             const std::string& uploadID, const std::vector<CompletePart>& uploadedParts) override;
  // The default finishes nothing and leaves the parts as they are; the refusal is logged.
  Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                             const std::string& uploadID, const std::vector<CompletePart>& parts,
                                             const ObjectOptions& opts) override;
  Error SetBucketPolicy(const Context& ctx, const std::string& bucket, const policy::Policy& policy) override;
  // The policy is shared through the pointer. The default returns an error, so the Result must be
  // checked before the pointer is used.
  Result<std::shared_ptr<policy::Policy>> GetBucketPolicy(const Context& ctx, const std::string& bucket) override;
  Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket) override;
  // Not an ObjectLayer operation.
  virtual Error RefreshBucketPolicy(const Context& ctx, const std::string& bucket);
  // dryRun makes no difference to the default, which fails the same way with true and with false;
  // the same goes for the healing calls below.
  Error ReloadFormat(const Context& ctx, bool dryRun) override;
  Result<radazi::HealResultItem> HealFormat(const Context& ctx, bool dryRun) override;
  Result<radazi::HealResultItem> HealBucket(const Context& ctx, const std::string& bucket, bool dryRun,
                                            bool remove) override;
  Result<std::vector<BucketInfo>> ListBucketsHeal(const Context& ctx) override;
  Result<radazi::HealResultItem> HealObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                            bool dryRun, bool remove, radazi::HealScanMode scanMode) override;
  // fn takes two strings and can report an Error of its own. An override decides when to call it;
  // the default does not.
  Error HealObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                    const std::function<Error(const std::string&, const std::string&)>& fn) override;
  // The default does not build a copy out of a read and a write, so an adapter that has both still
  // needs its own override.
  Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                const std::string& destBucket, const std::string& destObject, const ObjectInfo& srcInfo,
                                const ObjectOptions& srcOpts, const ObjectOptions& destOpts) override;
  // The four answers are constants and are not worked out from which methods an adapter overrides.
  // An adapter that adds one of these features must also override the matching question, or it
  // will go on answering false.
  bool IsNotificationSupported() override { return false; }
  bool IsListenBucketSupported() override { return false; }
  bool IsEncryptionSupported() override { return false; }
  bool IsCompressionSupported() override { return false; }
};

}  // namespace vorerero::cmd
