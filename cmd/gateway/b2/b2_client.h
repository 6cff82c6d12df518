// A client of the Backblaze B2 native API (v2) for one account: the calls
// the gateway uses, no more. Calls are JSON POSTs carrying the account
// token; uploads go to per-call upload URLs with their own tokens and send
// the body followed by its SHA-1 ("hex_digits_at_end"); downloads stream.
// Every call runs under the Context it is given. Failed calls come back as
// ServiceError; transport failures as s3client::URLError.
//
// The authorisation (token, URLs, part size) is one immutable value that
// Authorize swaps as a whole under a lock: a call reads it once, so it
// never sees a half-replaced state.
//
// Thread safety: safe for concurrent use. Copies share the authorisation
// and the transport; each copy has its own callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "s3client/client.h"
#include "s3client/pkg/http/request.h"

namespace vorerero::cmd::b2 {

// The public API host; an endpoint of it authorises there over https.
inline constexpr std::string_view kPublicAPIHost = "api.backblazeb2.com";

// A failed B2 call: the reply's status, code and message, the call's name
// and the "Retry-After" delay (negative when the reply gives none).
struct ServiceError {
  int StatusCode = 0;
  std::string Code;
  std::string Text;
  std::string Op;
  std::chrono::seconds RetryAfter{-1};
  std::string Message() const;
  // B2's advice to authorise again: a 401 without a retry delay from any
  // call but those that authorise themselves.
  bool ReauthenticationAdvised() const;
};

struct AuthState {
  std::string AccountID;
  std::string Token;
  std::string APIURL;
  std::string DownloadURL;
  int64_t MinimumPartSize = 0;
};

struct Bucket {
  std::string ID;
  std::string Name;
  std::string Type;  // "allPrivate" or "allPublic"
};

using FileInfoMap = std::map<std::string, std::string>;

struct File {
  std::string ID;
  std::string Name;
  std::string Action;  // "upload", "folder", "hide" or "start"
  int64_t Size = 0;
  int64_t UploadTimestamp = 0;  // ms since the epoch
  std::string ContentType;
  std::string ContentSha1;
  FileInfoMap Info;
};

struct FileList {
  std::vector<File> Files;
  std::string NextFileName;
  std::string NextFileID;  // versions and unfinished large files
};

struct Part {
  int64_t Number = 0;
  std::string Sha1;
  int64_t Size = 0;
};

struct PartList {
  std::vector<Part> Parts;
  int64_t NextPartNumber = 0;
};

// A download: the file as its headers describe it (Size is the whole
// file's) and the body streaming.
struct Download {
  File Info;
  std::unique_ptr<io::ReadCloser> Body;
};

// What the client reports of each exchange (for the request log).
struct Callbacks {
  s3client::RequestInitiatedCallback OnRequest;
  s3client::RequestCompletedCallback OnResponse;
  s3client::ErrorCallback OnError;
};

class Client {
 public:
  // endpoint: where b2_authorize_account goes ("https://api.backblazeb2.com"
  // or a test server's URL).
  Client(std::string endpoint, std::shared_ptr<s3client::http::RoundTripper> transport);

  // Authorises the account and, on success, replaces the state whole.
  Error Authorize(const Context& ctx, const std::string& keyID, const std::string& key) const;
  std::shared_ptr<const AuthState> State() const;
  Client WithCallbacks(Callbacks cb) const;

  // name: only that bucket ("" for all).
  Result<std::vector<Bucket>> ListBuckets(const Context& ctx, const std::string& name = {}) const;
  Error CreateBucket(const Context& ctx, const std::string& name, const std::string& type) const;
  Error DeleteBucket(const Context& ctx, const std::string& bucketID) const;
  Error UpdateBucket(const Context& ctx, const std::string& bucketID, const std::string& type) const;

  // maxCount 0: the service's default page.
  Result<FileList> ListFileNames(const Context& ctx, const std::string& bucketID, const std::string& start,
                                 int64_t maxCount, const std::string& prefix, const std::string& delimiter) const;
  Result<FileList> ListFileVersions(const Context& ctx, const std::string& bucketID, const std::string& startName,
                                    const std::string& startID, int64_t maxCount, const std::string& prefix) const;
  Error DeleteFileVersion(const Context& ctx, const std::string& name, const std::string& fileID) const;
  Result<File> GetFileInfo(const Context& ctx, const std::string& fileID) const;

  // Streams size bytes of body followed by their SHA-1; the new file.
  Result<File> UploadFile(const Context& ctx, const std::string& bucketID, const std::string& name,
                          const std::string& contentType, const FileInfoMap& info, io::Reader& body,
                          int64_t size) const;
  // length < 0: to the end. A 0-length file is read whole.
  Result<Download> DownloadFileByName(const Context& ctx, const std::string& bucket, const std::string& name,
                                      int64_t offset, int64_t length) const;

  Result<File> StartLargeFile(const Context& ctx, const std::string& bucketID, const std::string& name,
                              const std::string& contentType, const FileInfoMap& info) const;
  // The part's SHA-1 as B2 returns it.
  Result<std::string> UploadPart(const Context& ctx, const std::string& fileID, int64_t number, io::Reader& body,
                                 int64_t size) const;
  Result<PartList> ListParts(const Context& ctx, const std::string& fileID, int64_t start, int64_t maxCount) const;
  Result<File> FinishLargeFile(const Context& ctx, const std::string& fileID,
                               const std::vector<std::string>& partSha1s) const;
  Error CancelLargeFile(const Context& ctx, const std::string& fileID) const;
  Result<FileList> ListUnfinishedLargeFiles(const Context& ctx, const std::string& bucketID, const std::string& prefix,
                                            const std::string& startID, int64_t maxCount) const;

 private:
  struct Shared {
    std::string endpoint;
    std::shared_ptr<s3client::http::RoundTripper> transport;
    mutable std::mutex mu;  // guards state
    std::shared_ptr<const AuthState> state;
  };

  // POSTs q to the API's call op, with the account id of the state used
  // when withAccount; the reply's JSON text.
  Result<std::string> call(const Context& ctx, const std::string& op, nlohmann::json q, bool withAccount = false) const;
  Result<s3client::http::Response> send(const std::string& op, s3client::http::Request& req) const;
  // Sends size bytes of body and their SHA-1 to an upload URL.
  Result<std::string> upload(const Context& ctx, const std::string& op, const std::string& url,
                             const std::string& token, s3client::http::Header headers, io::Reader& body,
                             int64_t size) const;

  std::shared_ptr<Shared> shared_;
  Callbacks callbacks_;
};

}  // namespace vorerero::cmd::b2
