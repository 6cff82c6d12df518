/*
 * Copies a single value between contexts; when src lacks it, dst comes back unchanged.
 */
#include "cmd/runtime/req_id.h"

#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::cmd {

Context WithReqIDFrom(const Context& dst, const Context& src) {
  const std::string* id = src.Value(reqtrace::RequestIDKey);
  return id ? Context::WithValue(dst, reqtrace::RequestIDKey, *id) : dst;
}

}  // namespace vorerero::cmd
