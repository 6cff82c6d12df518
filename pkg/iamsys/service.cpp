#include "pkg/iamsys/service.h"

#include <atomic>

namespace vorerero::iamsys {

namespace {

std::atomic<std::shared_ptr<const service>>& installed() {
  static std::atomic<std::shared_ptr<const service>> s;
  return s;
}

Error checkDB(const pdb::DB& db) {
  // The database's own error may name the server and user: not passed on.
  if (!db.Exec(Context::Background(), "SELECT 1")) return errors::New("can not verify database connectivity");
  return {};
}

}  // namespace

void service::log(const Error& err) const {
  if (!logger_) return;
  std::vector<LogField> fields;
  if (err) fields.emplace_back("error", err.Message());
  logger_->Error("IAM service:", fields);
}

Error Start(pdb::DB db, std::shared_ptr<secrets::SecretsStorage> ss, std::string ssID, std::shared_ptr<Logger> logger) {
  static std::mutex startMu;  // one Start at a time, so two cannot both install
  std::lock_guard lock(startMu);
  if (installed().load()) return errors::New("service already initialized");
  VORERERO_RETURN_IF_ERROR(checkDB(db));
  installed().store(std::make_shared<const service>(std::move(db), std::move(logger), std::move(ss), std::move(ssID)));
  return {};
}

std::shared_ptr<const service> current() { return installed().load(); }

void ResetServiceForTest() { installed().store(nullptr); }

}  // namespace vorerero::iamsys
