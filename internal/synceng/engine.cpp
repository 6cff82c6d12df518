#include "internal/synceng/engine.h"

namespace vorerero::synceng {

const Error ErrNoJob = errors::New("no job exists for the specified bucket");

namespace {
class idle final : public Engine {
 public:
  Error RemoveJob(const Context&, const std::string&) override { return ErrNoJob; }
};
}  // namespace

Engine& idleEngine() {
  static idle e;
  return e;
}

}  // namespace vorerero::synceng
