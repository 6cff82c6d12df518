// Provider clients that work around copy conditions the provider ignores,
// and (IONOS) a provider that drops Content-Language.
//
// ionosBackendClient keeps Content-Language as the user metadata
// "X-Amz-Meta-Content-Language" on the provider and answers it back as
// "Content-Language"; it tests copy-source conditions itself, drops copy
// dates the provider would refuse, and checks part sizes before a
// completion. wasabiBackendClient tests copy-source conditions itself.
//
// Both rewrite the raw request headers of their own S3 client copy, so a
// rewrite stays with the call that made it.
//
// Thread safety: as s3BackendClient.
#pragma once

#include "cmd/bridge/router/backend_s3.h"

namespace vorerero::bridge::router {

// Moves every entry whose name begins with "content-language" (in any case)
// to "X-Amz-Meta-Content-Language", keeping its values; entries without
// values stay. When several qualify, the last in the record's order wins,
// which is the one the S3 client would have sent.
void convertContentLanguageToMetadata(s3client::http::Header& h);
// Renames the user-metadata key "X-Amz-Meta-Content-Language" to
// "Content-Language".
cmd::ObjectInfo& extractContentLanguageFromMetadata(cmd::ObjectInfo& oi);

class ionosBackendClient : public s3BackendClient {
 public:
  using s3BackendClient::s3BackendClient;

  Result<cmd::ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions& opts) override;
  Result<cmd::ObjectInfo> PutChunkedObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                           const cmd::QueryValues& query, cmd::PutObjReader& data,
                                           const cmd::ObjectOptions& opts) override;
  // Copy-source conditions tested first; with a REPLACE directive the
  // Content-Language is moved into the metadata; a copy date that is no
  // IMF-fixdate is dropped rather than sent.
  Result<cmd::ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                     const std::string& destBucket, const std::string& destObject,
                                     const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
                                     const cmd::ObjectOptions& destOpts) override;
  Result<cmd::ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                        const cmd::ObjectOptions& opts) override;
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header& h, cmd::LockType lockType,
                                                               const cmd::ObjectOptions& opts) override;
  // PartTooSmall (empty fields) before any completion request when a
  // listed part but the last is under 5 MiB; listing failures are passed
  // over. The answer keeps "X-Amz-Meta-Content-Language" unrenamed.
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const std::string& uploadID,
                                                  const std::vector<cmd::CompletePart>& parts,
                                                  const cmd::ObjectOptions& opts) override;

 private:
  void moveContentLanguage();
};

class wasabiBackendClient : public s3BackendClient {
 public:
  using s3BackendClient::s3BackendClient;

  // Copy-source conditions tested first; the headers are not changed.
  Result<cmd::ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                     const std::string& destBucket, const std::string& destObject,
                                     const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
                                     const cmd::ObjectOptions& destOpts) override;
};

}  // namespace vorerero::bridge::router
