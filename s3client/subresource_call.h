// One request on a bucket's configuration sub-resource ("?lifecycle",
// "?policy", ...), shared by the bucket configuration and notification
// calls (package-internal).
#pragma once

#include <array>
#include <string>

#include "s3client/client.h"

namespace s3client {

enum class payloadHash {
  kNone,   // "UNSIGNED-PAYLOAD" under signature V4
  kBody,   // SHA-256 of the body
  kEmpty,  // SHA-256 of no data
};

struct subresourceCall {
  const char* method;
  const char* key;  // sent as "?key="
  const std::string* body = nullptr;
  bool contentMD5 = false;
  payloadHash hash = payloadHash::kNone;
  // The statuses that count as done.
  std::array<int, 2> accepted = {200, 200};
  // An object's sub-resource ("?legal-hold", "?tagging", ...): the object,
  // the version ("versionId" when not empty) and extra request headers.
  std::string object;
  std::string versionID;
  http::Header headers;
};

// Sends the call; a reply of an accepted status is returned open (close it
// with replyGuard), any other becomes the ErrorResponse built from it.
// REQUIRES: the bucket name (and the object name, if any) was checked.
Result<http::Response> sendSubresource(Client& c, const Context& ctx, const std::string& bucket,
                                       const subresourceCall& call);
// The same for calls whose accepted reply has no body to read.
Error sendSubresourceNoReply(Client& c, const Context& ctx, const std::string& bucket, const subresourceCall& call);
// The whole reply body, bounded like every XML reply.
Result<std::string> readReplyBody(http::Response& resp);

}  // namespace s3client
