#include "cmd/logger/logger.h"

#include <spdlog/spdlog.h>

namespace vorerero::logger {

namespace {

const ContextKey<ReqInfo> kReqInfoKey;

std::string Render(std::string_view message, const std::vector<KeyVal>& fields) {
  std::string out(message);
  for (const auto& f : fields) out += fmt::format(" {}={:?}", f.Key, f.Val);
  return out;
}

class spdlogLogger final : public Logger {
 public:
  void Debug(std::string_view message, const std::vector<KeyVal>& fields) override {
    spdlog::debug(Render(message, fields));
  }
  void Info(std::string_view message, const std::vector<KeyVal>& fields) override {
    spdlog::info(Render(message, fields));
  }
  void Error(std::string_view message, const std::vector<KeyVal>& fields) override {
    spdlog::error(Render(message, fields));
  }
};

}  // namespace

std::shared_ptr<Logger> Default() {
  static const std::shared_ptr<Logger> instance = std::make_shared<spdlogLogger>();
  return instance;
}

Context SetReqInfo(const Context& ctx, ReqInfo info) { return Context::WithValue(ctx, kReqInfoKey, std::move(info)); }

const ReqInfo* GetReqInfo(const Context& ctx) { return ctx.Value(kReqInfoKey); }

void LogIf(const Context& ctx, const vorerero::Error& err) {
  if (!err) return;
  std::vector<KeyVal> fields{{"error", err.Message()}};
  if (const ReqInfo* r = GetReqInfo(ctx)) {
    if (!r->RequestID.empty()) fields.push_back({"requestID", r->RequestID});
    if (!r->RemoteHost.empty()) fields.push_back({"remoteHost", r->RemoteHost});
    if (!r->API.empty()) fields.push_back({"api", r->API});
    if (!r->BucketName.empty()) fields.push_back({"bucket", r->BucketName});
    if (!r->ObjectName.empty()) fields.push_back({"object", r->ObjectName});
    for (const auto& t : r->Tags) fields.push_back(t);
  }
  Default()->Error("request failed", fields);
}

void Info(const std::string& message, std::vector<KeyVal> fields) { Default()->Info(message, fields); }

void Error(const std::string& message, std::vector<KeyVal> fields) { Default()->Error(message, fields); }

}  // namespace vorerero::logger
