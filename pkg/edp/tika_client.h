// The client of the content-extraction server (Apache Tika's REST
// interface): GET /version, and PUT /meta, /tika and /rmeta/text with the
// object streamed as a chunked body. Every request ends with its Context
// (cancellation and deadline), and with the connect and idle time-outs.
// Connections are kept and reused.
//
// Thread safety: any number of requests at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/edp/document.h"

namespace vorerero::edp {

struct TikaClientOptions {
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(10);
  // A request that moves no byte for this long fails; the server may think
  // about a large file for a while before it answers.
  std::chrono::milliseconds IdleTimeout = std::chrono::minutes(5);
};

class TikaClient {
 public:
  // baseURL gets the paths appended as they stand.
  explicit TikaClient(std::string baseURL, TikaClientOptions options = {});
  ~TikaClient();
  TikaClient(const TikaClient&) = delete;
  TikaClient& operator=(const TikaClient&) = delete;

  // GET /version: "response code %d" for a status other than 200. Bounded
  // as a whole by ConnectTimeout.
  Error CheckConnectivity(const Context& ctx);
  // PUT /meta: label,value lines. 415 or 422 give {"Tika-Error": [status]}.
  Result<Metadata> ParseTopMetadata(const Context& ctx, io::Reader& object);
  // PUT /tika: the whole body is the one text. 415 or 422 give no text.
  Result<Texts> ParseTopContent(const Context& ctx, io::Reader& object);
  // PUT /rmeta/text: the first document's metadata and its
  // "X-TIKA:content". 415 or 422 give {"Tika-Error": [status]} and no text.
  Result<std::pair<Metadata, Texts>> ParseTopMetadataAndContent(const Context& ctx, io::Reader& object);

  struct reply {
    long status = 0;
    std::string body;
  };

 private:
  Result<reply> exchange(const Context& ctx, const std::string& path, io::Reader* body);

  std::string baseURL_;
  TikaClientOptions options_;
  std::mutex mu_;            // guards idle_
  std::vector<void*> idle_;  // CURL handles with their connections
};

// Reply readers, apart for their tests.
Metadata parseMetaReply(std::string_view body);
Result<std::pair<Metadata, Texts>> parseRecursiveMetaReply(std::string_view body);

}  // namespace vorerero::edp
