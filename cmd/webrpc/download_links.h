// The console's links: the text a download token is bound to (its
// audience) for one object or a zip of a selection, the zip key naming a
// selection, and presigned GET URLs. Links carry no scheme: the console puts
// the page's own in front.
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/webrpc/records.h"

namespace vorerero::cmd::webrpc {

// The lower-case hex SHA-256 of the elements bucket/prefix+name+"v="+version
// joined by "&", then "-" and the count: the key depends on the order.
std::string getEncodedObjectsString(std::string_view bucket, std::string_view prefix,
                                    const std::vector<WebObjectVersion>& objects);

// host + the encoded path of the object's download, with "?versionId=" and
// the version id (unencoded) when one is given.
std::string objectLinkAudience(std::string_view host, std::string_view bucket, std::string_view object,
                               std::string_view versionID);
// host + the encoded path of the selection's zip download.
std::string zipLinkAudience(std::string_view host, std::string_view zipKey);
// The link: the audience with its token as the last query parameter.
std::string linkWithToken(std::string_view audience, std::string_view token);

// A download token's "exp" for a link issued at now (Unix seconds) to live
// expiry seconds. The claim is always present: a sum of 0 would drop it
// (a token without "exp" never expires), so a link due at or before the
// epoch gets -1; a sum past what a token's time claims hold is held there.
int64_t linkExpiresAt(int64_t now, int64_t expiry);

// A GET of the object's S3 path (path style) presigned with Signature
// Version 4 in query form, host the only signed header.
struct presignedGet {
  std::string host;  // as the client addresses the server, no scheme
  std::string bucket;
  std::string object;
  std::string accessKey;
  std::string secretKey;
  std::string region;
  int64_t expiry = 0;  // seconds; outside 1..604799 it is 604800 (seven days)
  std::chrono::system_clock::time_point t;
};
std::string presignedGetURL(const presignedGet& p);

}  // namespace vorerero::cmd::webrpc
