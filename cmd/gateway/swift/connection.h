// Connection: one authenticated connection to a Swift account (auth v1,
// Keystone v2 or v3), with the storage operations the gateway uses. Every
// request goes through the settings' transport; a 401 reply renews the
// token once and repeats a request that has no body stream (a request with
// one fails, its stream being spent, and the next goes with the new token).
//
// Thread safety: safe for concurrent use. A copy shares the token with the
// connection it was copied from: a per-request copy that renews it renews
// it for the cached connection too, whose auth v1 token is never rebuilt.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/http_header.h"
#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "s3client/pkg/http/request.h"

namespace vorerero::cmd::swift {

// Header name to value; names compare without case.
using Headers = Metadata;

inline constexpr std::string_view kDefaultUserAgent = "vorerero-swift/1.0";

struct Settings {
  std::string UserName;
  std::string ApiKey;
  std::string AuthUrl;
  std::string UserDomain;
  std::string Region;
  std::string Tenant;
  std::string TenantId;
  std::string TenantDomain;
  std::string TrustId;
  int AuthVersion = 1;
  std::shared_ptr<s3client::http::RoundTripper> Transport;
  std::string UserAgent = std::string(kDefaultUserAgent);
};

struct ContainerRecord {
  std::string Name;
  int64_t Count = 0;
  int64_t Bytes = 0;
};

struct ObjectRecord {
  std::string Name;
  std::string ContentType;
  int64_t Bytes = 0;
  std::chrono::system_clock::time_point LastModified{};
  std::string Hash;
  bool PseudoDirectory = false;
};

struct ListOpts {
  int64_t Limit = 0;  // 0: the server's page
  std::string Marker;
  std::string Prefix;
  char Delimiter = 0;  // 0: none
};

// The listing page asked for when none is given: Swift's default limit.
inline constexpr int64_t kListingPage = 10000;

class Connection {
 public:
  explicit Connection(Settings s);
  Connection(const Connection& other);
  Connection& operator=(const Connection&) = delete;

  Error Authenticate(const Context& ctx);
  void UnAuthenticate();
  bool Authenticated() const;
  const Settings& settings() const { return s_; }
  void SetUserAgent(std::string ua) { s_.UserAgent = std::move(ua); }
  // The region asked for (empty for auth v1).
  const std::string& Region() const { return s_.Region; }
  // When the token ends; none for auth v1.
  std::optional<std::chrono::system_clock::time_point> Expires() const;
  std::string StorageUrl() const;

  Result<std::pair<ContainerRecord, Headers>> Container(const Context& ctx, const std::string& container) const;
  Error ContainerCreate(const Context& ctx, const std::string& container, const Headers& h) const;
  Error ContainerDelete(const Context& ctx, const std::string& container) const;
  // Every page, in name order.
  Result<std::vector<ContainerRecord>> Containers(const Context& ctx, const ListOpts& opts) const;
  Error DynamicLargeObjectDelete(const Context& ctx, const std::string& container, const std::string& object) const;
  Result<std::pair<ObjectRecord, Headers>> Object(const Context& ctx, const std::string& container,
                                                  const std::string& object) const;
  Result<Headers> ObjectCopy(const Context& ctx, const std::string& srcContainer, const std::string& srcObject,
                             const std::string& dstContainer, const std::string& dstObject, const Headers& h) const;
  // h: the request's conditions (X-If-Delete-At).
  Error ObjectDelete(const Context& ctx, const std::string& container, const std::string& object,
                     const Headers& h = {}) const;
  // The reply with its body streaming. checkHash: a whole read of a plain
  // object fails at its end with ErrObjectCorrupted when its MD5 is not
  // the hash Swift reports (ranges and large objects have none).
  Result<s3client::http::Response> ObjectOpen(const Context& ctx, const std::string& container,
                                              const std::string& object, bool checkHash, const Headers& h) const;
  Result<Headers> ObjectGet(const Context& ctx, const std::string& container, const std::string& object, io::Writer& w,
                            bool checkHash, const Headers& h) const;
  Result<std::string> ObjectGetString(const Context& ctx, const std::string& container,
                                      const std::string& object) const;
  Result<std::vector<std::string>> ObjectNames(const Context& ctx, const std::string& container,
                                               const ListOpts& opts) const;
  Result<std::vector<std::string>> ObjectNamesAll(const Context& ctx, const std::string& container,
                                                  const ListOpts& opts) const;
  // contents may be null (an empty object); length < 0: unknown (chunked).
  // checkHash with an empty hash: the MD5 of what was sent must be the hash
  // Swift reports; a given hash is sent for Swift to verify.
  Result<Headers> ObjectPut(const Context& ctx, const std::string& container, const std::string& object,
                            io::Reader* contents, int64_t length, bool checkHash, const std::string& hash,
                            const std::string& contentType, const Headers& h) const;
  Result<std::vector<ObjectRecord>> Objects(const Context& ctx, const std::string& container,
                                            const ListOpts& opts) const;
  Result<std::vector<ObjectRecord>> ObjectsAll(const Context& ctx, const std::string& container,
                                               const ListOpts& opts) const;
  Error StaticLargeObjectDelete(const Context& ctx, const std::string& container, const std::string& object) const;

 private:
  struct token {
    std::string storageUrl;
    std::string value;
    std::optional<std::chrono::system_clock::time_point> expires;
  };
  struct request {
    std::string method = "GET";
    std::string container;
    std::string object;
    std::vector<std::pair<std::string, std::string>> query;
    Headers headers;
    io::Reader* body = nullptr;
    int64_t length = 0;
  };

  // The token every copy of a connection shares.
  struct tokenBox {
    std::mutex mu;  // guards tok
    token tok;
  };

  token currentToken() const;
  void setToken(token t) const;
  // Sends r with the current token; a 401 renews it and sends once more
  // when r has no body. A reply outside 2xx becomes its error value.
  Result<s3client::http::Response> call(const Context& ctx, const request& r) const;
  Result<s3client::http::Response> send(const Context& ctx, const request& r, const token& t) const;
  Result<std::string> listing(const Context& ctx, const std::string& container, const ListOpts& opts) const;

  Settings s_;
  std::shared_ptr<tokenBox> box_ = std::make_shared<tokenBox>();
};

// "X-Object-Meta-Color" style: each dash-separated word capitalised.
std::string canonicalHeaderName(std::string_view name);
Headers headersOf(const s3client::http::Header& h);

}  // namespace vorerero::cmd::swift
