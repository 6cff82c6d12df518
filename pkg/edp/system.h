// Event-driven policies as the write-back cache processing uses them: the
// started policy system, which inspects an object and says whether it must
// be stored encrypted and when it expires. Until the policy service starts
// (and after it stops), activeSystem reports that it is not active.
//
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace vorerero::edp {

struct ExpirationParams {
  uint64_t Years = 0, Months = 0, Days = 0, Hours = 0, Minutes = 0;

  // now plus the amounts (years, months and days by the calendar, a day
  // past the end of a month rolling over into the next); none when all are 0.
  // REQUIRES: the amounts a read document allows (200 years in all).
  std::optional<std::chrono::system_clock::time_point> time(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

struct Evaluation {
  bool Encrypt = false;  // the object must be stored encrypted
  std::optional<edp::ExpirationParams> ExpirationParams;
};

class System {
 public:
  virtual ~System() = default;
  // Reads the object's content as needed; blocking calls end with ctx.
  // An Evaluation with nothing set when no policy concerns the object.
  virtual Result<Evaluation> Evaluate(const Context& ctx, const std::string& bucket, const std::string& key,
                                      int64_t size, io::Reader& content) = 0;
};

// "event driven policies service is not active"
extern const Error ErrNotActive;

// The started system, or ErrNotActive.
Result<std::shared_ptr<System>> activeSystem();
// Installs the started system (none: not active).
void setActiveSystem(std::shared_ptr<System> system);

}  // namespace vorerero::edp
