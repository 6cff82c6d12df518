// Logging entry points and the request information carried in a Context.
//
// One structured log for the whole process: packages log through Logger
// (the process's is Default(), tests pass a recording one) or through the
// free functions, which use Default(). Secrets never go into a field.
#pragma once

#include <memory>
#include <string>
#include <string_view>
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
  std::string UserAgent;
  std::string API;
  std::string BucketName;
  std::string ObjectName;
  std::vector<KeyVal> Tags;
};

// A structured log. Thread safety: implementations accept calls from any
// thread.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view message, const std::vector<KeyVal>& fields) = 0;
  virtual void Info(std::string_view message, const std::vector<KeyVal>& fields) = 0;
  virtual void Error(std::string_view message, const std::vector<KeyVal>& fields) = 0;
};

// The process's logger (spdlog's default sink underneath).
std::shared_ptr<Logger> Default();

// A child of ctx carrying info.
Context SetReqInfo(const Context& ctx, ReqInfo info);
// The request information of ctx, or nullptr.
const ReqInfo* GetReqInfo(const Context& ctx);

// Logs err (if any) at error level with ctx's request information.
void LogIf(const Context& ctx, const Error& err);

void Info(const std::string& message, std::vector<KeyVal> fields = {});
void Error(const std::string& message, std::vector<KeyVal> fields = {});

}  // namespace vorerero::logger
