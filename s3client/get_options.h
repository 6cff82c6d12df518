// Options of the client's object reads and HEAD requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "s3client/object_info.h"
#include "s3client/pkg/encrypt/server_side.h"
#include "s3client/pkg/http/date.h"
#include "s3client/pkg/http/header.h"

namespace s3client {

class GetObjectOptions {
 public:
  // Customer-key headers are added to every request when Type() is "SSE-C".
  std::shared_ptr<const encrypt::ServerSide> ServerSideEncryption;
  // Sent as the query key "versionId" when non-empty.
  std::string VersionID;
  bool ReplicationDeleteMarker = false;

  // The option headers (canonical names, one value each) and the SSE-C
  // headers.
  http::Header Header() const;

  void Set(std::string_view key, std::string value);
  // Each setter fails with an InvalidArgument ErrorResponse and leaves
  // the headers as they were.
  vorerero::Error SetMatchETag(std::string_view etag);
  vorerero::Error SetMatchETagExcept(std::string_view etag);
  // REQUIRES: t is UTC (printed without zone conversion).
  vorerero::Error SetUnmodified(Time t);
  vorerero::Error SetModified(Time t);
  // start 0, end < 0: the last -end bytes; start > 0, end 0: from start on;
  // else start..end inclusive.
  vorerero::Error SetRange(int64_t start, int64_t end);

 private:
  std::optional<std::map<std::string, std::string>> headers_;
};

}  // namespace s3client
