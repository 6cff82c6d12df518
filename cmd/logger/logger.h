// Logging entry points and the request information carried in a Context.
//
// Minimal for now: entries go to spdlog's default sink with named fields.
// Secrets never go into a field.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::logger {

struct KeyVal {
  std::string Key;
  std::string Val;
};

// What a request context says about its request.
struct ReqInfo {
  std::string RequestID;
  std::string RemoteHost;
  std::string API;
  std::string BucketName;
  std::string ObjectName;
  std::vector<KeyVal> Tags;
};

// A child of ctx carrying info.
Context SetReqInfo(const Context& ctx, ReqInfo info);
// The request information of ctx, or nullptr.
const ReqInfo* GetReqInfo(const Context& ctx);

// Logs err (if any) at error level with ctx's request information.
void LogIf(const Context& ctx, const Error& err);

void Info(const std::string& message, std::vector<KeyVal> fields = {});
void Error(const std::string& message, std::vector<KeyVal> fields = {});

}  // namespace vorerero::logger
