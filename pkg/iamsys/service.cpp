#include "pkg/iamsys/service.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace vorerero::iamsys {

namespace {

std::atomic<std::shared_ptr<const service>>& installed() {
  static std::atomic<std::shared_ptr<const service>> s;
  return s;
}

// Moves after every install or reset. Every signed or anonymous decision
// asks for the service, often several times per request; a load of the
// shared slot takes its lock bit, which the request threads spun and slept
// on (7 % of an error reply's time). Each thread keeps the service it last
// read with the generation it read it under, so a read is one load of this
// counter. A thread holds a replaced service until it next asks.
std::atomic<uint64_t> serviceGeneration{1};

struct cachedService {
  uint64_t generation = 0;
  std::shared_ptr<const service> s;
};
thread_local cachedService threadService;

void install(std::shared_ptr<const service> s) {
  installed().store(std::move(s));
  serviceGeneration.fetch_add(1, std::memory_order_acq_rel);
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
  install(std::make_shared<const service>(std::move(db), std::move(logger), std::move(ss), std::move(ssID)));
  return {};
}

std::shared_ptr<const service> current() {
  const uint64_t g = serviceGeneration.load(std::memory_order_acquire);
  if (threadService.generation != g) {
    threadService.s = installed().load();
    threadService.generation = g;
  }
  return threadService.s;
}

void ResetServiceForTest() {
  install(nullptr);
  threadService = {};  // this thread lets go of it now
}

}  // namespace vorerero::iamsys
