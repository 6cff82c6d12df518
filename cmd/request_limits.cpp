/*
 * Reads the Content-Md5 header and keeps three cases apart: absent gives an empty string, present
 * but empty an error, otherwise the first value is decoded.
 */
#include "cmd/request_limits.h"

#include "pkg/base/encoding.h"

namespace vorerero::cmd {

Result<std::string> checkValidMD5(const http::Header& h) {
  auto it = h.find("Content-Md5");
  if (it == h.end()) return std::string();
  if (it->second.empty() || it->second.front().empty()) {
    return Unexpected(errors::New("Content-Md5 header set to empty value"));
  }
  return encoding::Base64Decode(it->second.front());
}

}  // namespace vorerero::cmd
