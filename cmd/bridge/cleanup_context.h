#pragma once

#include "cmd/logger/req_info.h"
#include "cmd/runtime/req_id.h"
#include "pkg/base/context.h"

namespace vorerero::bridge {

// A fresh background context with the caller's request id and request
// information, so a clean-up still runs when the caller's request has been
// cancelled.
inline Context cleanupContext(const Context& ctx) {
  Context bg = cmd::WithReqIDFrom(Context::Background(), ctx);
  if (auto info = logger::FindReqInfo(ctx)) bg = logger::SetReqInfo(bg, *info);
  return bg;
}

}  // namespace vorerero::bridge
