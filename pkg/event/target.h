// A notification target. The system defines none; the interface is the
// model's contract.
#pragma once

#include "pkg/base/error.h"
#include "pkg/event/event.h"
#include "pkg/event/target_id.h"

namespace vorerero::event {

class Target {
 public:
  virtual ~Target() = default;
  virtual Error Close() = 0;
  virtual TargetID ID() const = 0;
  virtual Error Send(const Event& e) = 0;
};

}  // namespace vorerero::event
