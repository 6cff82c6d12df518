// A client of the Azure Blob service REST API for one storage account,
// with Shared Key authorization: the operations the gateway uses, no more.
// Bodies stream through io::Reader both ways; each request's Context ends
// its transfer. Error replies come back as ServiceError; transport failures
// as s3client::URLError.
//
// Thread safety: safe for concurrent use. Copies share the account and the
// transport; each copy has its own sender.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/gateway/azure/service_error.h"
#include "pkg/base/context.h"
#include "s3client/pkg/http/request.h"

namespace vorerero::cmd::azure {

inline constexpr std::string_view kAPIVersion = "2016-05-31";
inline constexpr std::string_view kStorageDomain = "core.windows.net";

// Content properties other than the length, as the gateway sets them.
struct ContentProperties {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentMD5;
  std::string ContentType;
  int64_t ContentLength = 0;  // read back only; never sent
  bool operator==(const ContentProperties&) const = default;
};

// Blob metadata: name (as stored) to value.
using BlobMetadata = std::map<std::string, std::string>;

struct BlobProperties {
  ContentProperties Content;
  std::string Etag;
  std::string LastModified;
  BlobMetadata Metadata;  // names in lower case
  std::string CopyStatus;
  std::string CopyStatusDescription;
};

struct BlobItem {
  std::string Name;
  BlobProperties Properties;
};

struct BlobList {
  std::vector<BlobItem> Blobs;
  std::vector<std::string> Prefixes;
  std::string NextMarker;
};

struct ContainerItem {
  std::string Name;
  std::string LastModified;
};

// One HTTP exchange as the client hands it over: a sender may log it and
// redirect it to a custom endpoint.
using Sender = std::function<Result<s3client::http::Response>(s3client::http::Request&)>;

class BlobClient {
 public:
  // key: the decoded account key. secure: https, else http. transport sends
  // what the sender passes on.
  BlobClient(std::string account, std::string key, bool secure,
             std::shared_ptr<s3client::http::RoundTripper> transport);

  const std::string& Account() const { return shared_->account; }
  // "<account>.blob.core.windows.net".
  std::string AccountHost() const { return shared_->account + ".blob." + std::string(kStorageDomain); }
  const std::shared_ptr<s3client::http::RoundTripper>& Transport() const { return shared_->transport; }
  // The sender every request of this copy goes through (default: the
  // transport itself).
  void SetSender(Sender s) { sender_ = std::move(s); }
  // The blob's URL as the account's own host spells it.
  std::string BlobURL(const std::string& container, const std::string& blob) const;

  // Every page (the service answers at most 5,000 containers a page).
  Result<std::vector<ContainerItem>> ListContainers(const Context& ctx, const std::string& prefix) const;
  Error CreateContainer(const Context& ctx, const std::string& container) const;
  Error DeleteContainer(const Context& ctx, const std::string& container) const;
  // "container", "blob" or "" (private).
  Result<std::string> GetContainerAccess(const Context& ctx, const std::string& container) const;
  Error SetContainerAccess(const Context& ctx, const std::string& container, const std::string& level) const;
  // maxResults 0: the service's default page.
  Result<BlobList> ListBlobs(const Context& ctx, const std::string& container, const std::string& prefix,
                             const std::string& delimiter, const std::string& marker, int64_t maxResults) const;
  Result<BlobProperties> GetBlobProperties(const Context& ctx, const std::string& container,
                                           const std::string& blob) const;
  Error GetBlobMetadata(const Context& ctx, const std::string& container, const std::string& blob) const;
  // The reply with its body streaming. range: first and last byte (last <0:
  // to the end). ifMatch: the Etag the blob must still have ("" for any).
  Result<s3client::http::Response> GetBlob(const Context& ctx, const std::string& container, const std::string& blob,
                                           std::optional<std::pair<int64_t, int64_t>> range,
                                           const std::string& ifMatch = {}) const;
  // The whole (small) blob.
  Result<std::string> GetBlobBytes(const Context& ctx, const std::string& container, const std::string& blob) const;
  // body: exactly length bytes (null for none).
  Error PutBlob(const Context& ctx, const std::string& container, const std::string& blob,
                std::shared_ptr<io::Reader> body, int64_t length, const ContentProperties& props,
                const BlobMetadata& meta) const;
  Error PutBlock(const Context& ctx, const std::string& container, const std::string& blob, const std::string& blockID,
                 std::shared_ptr<io::Reader> body, int64_t length) const;
  // Commits the uncommitted blocks in order, with the blob's properties
  // and metadata in the same request.
  Error PutBlockList(const Context& ctx, const std::string& container, const std::string& blob,
                     const std::vector<std::string>& blockIDs, const ContentProperties& props,
                     const BlobMetadata& meta) const;
  Error SetBlobProperties(const Context& ctx, const std::string& container, const std::string& blob,
                          const ContentProperties& props) const;
  Error SetBlobMetadata(const Context& ctx, const std::string& container, const std::string& blob,
                        const BlobMetadata& meta) const;
  // Copies sourceURL into the blob and waits until the service reports
  // the copy finished; the destination's properties read back.
  Result<BlobProperties> CopyBlob(const Context& ctx, const std::string& container, const std::string& blob,
                                  const std::string& sourceURL, const BlobMetadata& meta) const;
  Error DeleteBlob(const Context& ctx, const std::string& container, const std::string& blob) const;

 private:
  struct Shared {
    std::string account;
    std::string key;
    bool secure = true;
    std::shared_ptr<s3client::http::RoundTripper> transport;
  };

  s3client::http::Request newRequest(const Context& ctx, const std::string& method, const std::string& container,
                                     const std::string& blob,
                                     const std::vector<std::pair<std::string, std::string>>& query) const;
  // Signs and sends; a reply outside 2xx becomes its ServiceError.
  Result<s3client::http::Response> exchange(s3client::http::Request& req) const;
  Error exchangeDiscard(s3client::http::Request& req) const;

  std::shared_ptr<const Shared> shared_;
  Sender sender_;
};

// The properties and metadata a Get Blob Properties reply carries.
BlobProperties PropertiesFromHeaders(const s3client::http::Header& h);

}  // namespace vorerero::cmd::azure
