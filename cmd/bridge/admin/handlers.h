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
#include "cmd/bridge/admin/edp_service.h"
#include "cmd/bridge/admin/sync_jobs.h"
#include "cmd/bridge/bridge.h"
#include "cmd/metrics/bridge_metrics.h"
#include "cmd/object_info.h"
#include "pkg/base/context.h"
#include "pkg/http/request.h"
#include "pkg/secrets/storage/secrets.h"

namespace vorerero::bridge::admin {

// Byte counters of the client connections: the process's are the
// metrics' (cmd::connStats()).
using connStats = cmd::ConnStats;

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
  // The secrets storage of an id; backend credentials live there.
  std::function<Result<std::shared_ptr<secrets::SecretsStorage>>(const std::string&)> secretsStorage = secrets::Storage;
  // One page of a bucket's objects from the object registry alone
  // (prefix, marker, delimiter, max keys); absent: no registry.
  std::function<Result<cmd::ListObjectsInfo>(const Context&, const conf::VirtualBucket&, const std::string&,
                                             const std::string&, const std::string&, int64_t)>
      listObjects;
  // The sync engine; absent, the sync endpoints answer NotImplemented.
  std::shared_ptr<syncJobs> sync;
  // The event-driven-policy service; an absent entry point answers
  // NotImplemented.
  edpService edp;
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

  // Backends.
  void ListBackendsHandler(http::ResponseWriter& w, http::Request& r) const;
  void CreateBackendHandler(http::ResponseWriter& w, http::Request& r) const;
  void ReadBackendHandler(http::ResponseWriter& w, http::Request& r) const;
  void DeleteBackendHandler(http::ResponseWriter& w, http::Request& r) const;
  void ListBackingBuckets(http::ResponseWriter& w, http::Request& r) const;

  // Encryption and KMS providers.
  void ReadEncryptionConfigHandler(http::ResponseWriter& w, http::Request& r) const;
  void UpdateEncryptionConfigHandler(http::ResponseWriter& w, http::Request& r) const;
  void ListKMSConfigsHandler(http::ResponseWriter& w, http::Request& r) const;
  void CreateKMSConfigHandler(http::ResponseWriter& w, http::Request& r) const;
  void ReadKMSConfigHandler(http::ResponseWriter& w, http::Request& r) const;
  void DeleteKMSConfigHandler(http::ResponseWriter& w, http::Request& r) const;
  void CreateKMSKeyHandler(http::ResponseWriter& w, http::Request& r) const;
  void DeleteKMSKeyHandler(http::ResponseWriter& w, http::Request& r) const;

  // Event-driven policies.
  void CreateEventDrivenPolicyHandler(http::ResponseWriter& w, http::Request& r) const;
  void UpdateEventDrivenPolicyHandler(http::ResponseWriter& w, http::Request& r) const;
  void GetEventDrivenPolicyHandler(http::ResponseWriter& w, http::Request& r) const;
  void ListEventDrivenPoliciesHandler(http::ResponseWriter& w, http::Request& r) const;
  void DeleteEventDrivenPolicyHandler(http::ResponseWriter& w, http::Request& r) const;

  // Virtual regions.
  void ListRegionHandler(http::ResponseWriter& w, http::Request& r) const;
  void CreateRegionHandler(http::ResponseWriter& w, http::Request& r) const;
  void SetDefaultRegionHandler(http::ResponseWriter& w, http::Request& r) const;
  void UpdateRegionHandler(http::ResponseWriter& w, http::Request& r) const;
  void DeleteRegionHandler(http::ResponseWriter& w, http::Request& r) const;

  // Sync jobs.
  void ListSyncHandler(http::ResponseWriter& w, http::Request& r) const;
  void CreateSyncHandler(http::ResponseWriter& w, http::Request& r) const;
  void ReadSyncHandler(http::ResponseWriter& w, http::Request& r) const;

  // Virtual buckets.
  void ListVirtualBucketsHandler(http::ResponseWriter& w, http::Request& r) const;
  void ReadVirtualBucketHandler(http::ResponseWriter& w, http::Request& r) const;
  void UpdateVirtualBucketHandler(http::ResponseWriter& w, http::Request& r) const;
  void DeleteVirtualBucketHandler(http::ResponseWriter& w, http::Request& r) const;
  void ReadVirtualBucketObjectsHandler(http::ResponseWriter& w, http::Request& r) const;

 private:
  bool adminOnly(const Context& ctx, http::ResponseWriter& w, http::Request& r) const {
    return validateAdminAuth(ctx, *bridge_, services_, w, r);
  }
  void edpCall(const char* api, const char* action, const edpService::replyOp& op, int success, http::ResponseWriter& w,
               http::Request& r) const;

  std::shared_ptr<Bridge> bridge_;
  serverValues values_;
  handlerServices services_;
};

// The route handlers by their names, each bound to h.
std::map<std::string, http::Handler, std::less<>> adminRouteHandlers(const std::shared_ptr<const vorereroHandlers>& h);

}  // namespace vorerero::bridge::admin
