// The parsers of AWS Signature Version 4: the credential scope, the
// "Authorization" header and the presigned query, each answering the S3
// error code of the first part that is wrong (ErrNone when all are right).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/errors/api_errors.h"
#include "pkg/http/query.h"

namespace vorerero::cmd {

using timePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view signV4Algorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view iso8601Format = "20060102T150405Z";
inline constexpr std::string_view yyyymmdd = "20060102";
// A presigned request may be dated this far ahead of the server clock.
inline constexpr std::chrono::minutes globalMaxSkewTime{15};
inline constexpr std::chrono::seconds maxPresignExpiry{604800};

struct credentialHeader {
  std::string accessKey;
  struct {
    timePoint date;
    std::string region;
    std::string service;
    std::string request;
  } scope;

  // "20130524/us-east-1/s3/aws4_request".
  std::string getScope() const;
};

struct signValues {
  credentialHeader Credential;
  std::vector<std::string> SignedHeaders;
  std::string Signature;
};

struct preSignValues : signValues {
  timePoint Date;
  std::chrono::nanoseconds Expires{};
};

template <class T>
struct parsed {
  T value{};
  APIErrorCode code = ErrNone;
};

// "20130524T000000Z" (UTC), strictly; nullopt for anything else.
std::optional<timePoint> parseISO8601(std::string_view text);
std::string formatISO8601(timePoint t);
// "20130524".
std::string formatYYYYMMDD(timePoint t);

// "Credential=AK/20130524/us-east-1/s3/aws4_request". An empty region
// takes the scope's.
parsed<credentialHeader> parseCredentialHeader(std::string_view text, std::string_view region,
                                               std::string_view service);
parsed<std::vector<std::string>> parseSignedHeader(std::string_view text);
parsed<std::string> parseSignature(std::string_view text);
parsed<signValues> parseSignV4(std::string_view v4Auth, std::string_view region, std::string_view service);
APIErrorCode doesV4PresignParamsExist(const http::Values& query);
parsed<preSignValues> parsePreSignV4(const http::Values& query, std::string_view region, std::string_view service);

}  // namespace vorerero::cmd
