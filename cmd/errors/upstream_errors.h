// The error replies of the cloud storage libraries behind the gateways, as
// far as the S3 error mapping reads them: code, message and HTTP status.
// A gateway reports a provider's refusal as one of these records.
#pragma once

#include <string>
#include <vector>

namespace vorerero::cmd {

// A Google Cloud Storage error reply.
struct GCSErrorResponse {
  struct Item {
    std::string Reason;
    std::string Message;
  };
  int Code = 0;  // HTTP status
  std::string Msg;
  std::vector<Item> Errors;
  std::string Message() const { return Msg; }
};

// A service error of the Alibaba OSS library.
struct OSSServiceError {
  std::string Code;
  std::string Msg;
  int StatusCode = 0;
  std::string Message() const { return Msg; }
};

// A service error of the Azure storage library.
struct AzureStorageError {
  std::string Code;
  std::string Msg;
  int StatusCode = 0;
  std::string Message() const { return Msg; }
};

}  // namespace vorerero::cmd
