// Shared Key authorization of Blob service requests: the string to sign
// (API versions from 2015-02-21 on) and the "Authorization" value made of
// its HMAC-SHA256 under the account key.
#pragma once

#include <string>
#include <string_view>

#include "s3client/pkg/http/request.h"

namespace vorerero::cmd::azure {

// REQUIRES: req carries its "x-ms-date" and "x-ms-version" headers.
std::string StringToSign(const s3client::http::Request& req, std::string_view account);
// Sets "Authorization: SharedKey account:signature". key: the decoded
// account key.
void SignSharedKey(s3client::http::Request& req, std::string_view account, std::string_view key);

}  // namespace vorerero::cmd::azure
