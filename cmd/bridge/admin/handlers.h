// The admin REST API's handlers over the configuration facade, and the two
// access checks the endpoints share.
// Thread safety: built once at start-up, then called from any request task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cmd/bridge/admin/admin_init.h"
#include "cmd/bridge/bridge.h"
#include "pkg/base/context.h"
#include "pkg/http/request.h"

namespace vorerero::bridge::admin {

// Byte counters of the client connections.
struct connStats {
  std::atomic<uint64_t> totalInputBytes{0};
  std::atomic<uint64_t> totalOutputBytes{0};
};

// The process-wide values the service information reports.
struct serverValues {
  std::string addr;  // the listen address as configured
  std::chrono::system_clock::time_point startTime{};
  std::shared_ptr<const connStats> stats;
};

// What the handlers ask outside the facade; the defaults are the
// process's own.
struct handlerServices {
  std::function<Result<adminUserCredentials>()> createAdminUserCredentials = bridge::createAdminUserCredentials;
  // Whether the request's console login token names an administrator.
  std::function<Result<bool>(const http::Request&)> isRequestFrorAdazi;
  // The token that lets the first administrator be made ("" for none).
  std::function<std::string()> initToken;
};
// The process's services; initToken answers token (takeInitToken's).
handlerServices defaultHandlerServices(std::string initToken);

// VORERERO_INIT_TOKEN taken out of the environment, "" without it: its
// bytes are wiped and the variable removed, so neither a child process nor
// /proc/<pid>/environ shows it. Call once, before threads start.
std::string takeInitToken();

// True when the request passed the signature check; otherwise the reply is
// written.
bool validateAuth(const Context& ctx, Bridge& bridge, http::ResponseWriter& w, http::Request& r);
// validateAuth, then the caller must be the administrator (its access key,
// or its console login token when the request carries no key); otherwise
// 403 "AdminRequiredError" is written.
bool validateAdminAuth(const Context& ctx, Bridge& bridge, const handlerServices& services, http::ResponseWriter& w,
                       http::Request& r);

class vorereroHandlers {
 public:
  vorereroHandlers(std::shared_ptr<Bridge> bridge, serverValues values, handlerServices services);

  void AdminInitHandler(http::ResponseWriter& w, http::Request& r) const;
  void ServiceInfoHandler(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::shared_ptr<Bridge> bridge_;
  serverValues values_;
  handlerServices services_;
};

// The route handlers by their names, each bound to h.
std::map<std::string, http::Handler, std::less<>> adminRouteHandlers(const std::shared_ptr<const vorereroHandlers>& h);

}  // namespace vorerero::bridge::admin
