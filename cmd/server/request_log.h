// The access log: every request gets a request id (a KSUID, 27 base-62
// characters) in its Context and two entries, "+" when it arrives and "-"
// when its reply is done, with the error message of an S3 error reply.
// Secrets in query strings (console tokens, presigned signatures, security
// tokens and credentials) are masked.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// A new KSUID text: 4 bytes of seconds since 2014-05-13T16:53:20Z and 16
// random bytes, base-62, padded to 27 characters.
std::string newKSUID();
// The KSUID text of the given parts (for tests of the encoding).
std::string encodeKSUID(uint32_t timestamp, const unsigned char (&payload)[16]);

// "V1" for the providers "google" and "azure", else by the request's
// authentication: "AN", "V4", "V2" or "??".
std::string getRequestAuthTypeLabel(const http::Request& r, std::string_view providerKey);

// Every "token=" value cut before its last "." (when it has one after its
// first character), else "<hidden>".
std::string truncateTokensInQueryString(std::string_view query);
// The values of presigned-URL signatures, security tokens and credentials
// replaced by "<hidden>".
std::string hideQuerySecrets(std::string_view query);

// The URL text of an incoming request's entries.
std::string requestURLText(const http::Request& r);

// One entry; status 0, size 0 and duration 0 give the request entry.
void logRequest(std::string_view node, std::string_view requestID, std::string_view providerKey, const http::Request& r,
                int status, int64_t size, std::chrono::nanoseconds duration, const Error& err);

// The outermost middleware.
http::Handler setRequestLogHandler(http::Handler next);

}  // namespace vorerero::cmd
