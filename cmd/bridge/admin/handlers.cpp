/*
 * Holds the common ground of the admin API: the default services behind the handlers, the caller
 * checks, the first-administrator and service-info endpoints, and the table that turns handler
 * methods into named routes. At start-up the services and the bridge go into a vorereroHandlers
 * object, and adminRouteHandlers wraps that shared object in one callable per route. The handlers
 * are const and reach everything through the members given at construction. The two validate
 * functions write their own refusal, so a handler must return without writing when one gives
 * false.
 */
#include "cmd/bridge/admin/handlers.h"

#include <cstdlib>
#include <pugixml.hpp>
#include <sstream>

#include "cmd/auth/authorization.h"
#include "cmd/auth/console_tokens.h"
#include "cmd/auth/credential_context.h"
#include "cmd/bridge/admin/api_reply.h"
#include "cmd/bridge/admin/engine_sync_jobs.h"
#include "cmd/bridge/global_bridge.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/logger/logger.h"
#include "cmd/response/api_response.h"
#include "cmd/server_globals.h"
#include "cmd/utc_now.h"
#include "cmd/web_context.h"
#include "pkg/base/digest.h"
#include "pkg/iamsys/handles.h"
#include "pkg/middleware/registry_middleware.h"
#include "pkg/objectregistry/registry.h"

namespace vorerero::bridge::admin {

namespace {

constexpr int64_t kAdminInitBodyLimit = 1024;

const Error errAdminRequired = errors::New("Admin user required");
const Error errNoRegistry = errors::New("registry not initialized");

// Resolves the request's web token to a user by the claims' subject and asks that user for its
// admin flag. A token that does not authenticate is an error and not false; validateAdminAuth
// refuses both.
Result<bool> consoleCallerIsAdmin(const http::Request& r) {
  VORERERO_TRY(auto claims, cmd::webRequestAuthenticate(r));
  auto [user, code] = iamsys::GetUserHandleByName(Context::Background(), claims.Subject);
  if (code != iamsys::code::kNone || !user) return Unexpected(iamsys::CodeMessageError(code));
  return user->IsAdmin();
}

// Equal digests in time independent of either text, so the comparison
// tells nothing of the token's length or bytes.
bool sameToken(const std::string& given, const std::string& expected) {
  return digest::ConstantTimeEqual(digest::SHA256(given), digest::SHA256(expected));
}

// Builds the document in memory and saves it without indentation or XML declaration, so the result
// is a single line starting at <ServiceInfo>. pugixml escapes the text values when it saves.
std::string serviceInfoXML(const std::string& addr, int64_t uptime, uint64_t in, uint64_t out) {
  pugi::xml_document doc;
  auto root = doc.append_child("ServiceInfo");
  root.append_child("Addr").text().set(addr.c_str());
  root.append_child("Uptime").text().set(static_cast<long long>(uptime));
  root.append_child("Version").text().set(std::string(cmd::dezodReleaseVersion).c_str());
  auto net = root.append_child("Network");
  net.append_child("Transferred").text().set(static_cast<unsigned long long>(in));
  net.append_child("Received").text().set(static_cast<unsigned long long>(out));
  std::ostringstream os;
  doc.save(os, "", pugi::format_raw | pugi::format_no_declaration);
  return os.str();
}

// The registry layer alone, over the process's registry.
Result<cmd::ListObjectsInfo> registryListing(const Context& ctx, const conf::VirtualBucket& vb,
                                             const std::string& prefix, const std::string& marker,
                                             const std::string& delimiter, int64_t maxKeys) {
  // The loaded shared_ptr is held until the listing is done, because the layer below works on the
  // registry it points to. Before the registry is set this is null and the listing fails with
  // errNoRegistry.
  std::shared_ptr<objectregistry::PgRegistry> reg = objectregistry::DefaultRegistry.load();
  if (!reg) return Unexpected(errNoRegistry);
  middleware::registryMiddleware layer(nullptr, *reg, [] { return bridge::globalBridge(); });
  return layer.ListObjects(ctx, vb, prefix, marker, delimiter, maxKeys);
}

}  // namespace

// The init token moves into a closure that hands out a copy on every call. The sync engine is
// passed as a function and not as a value, so one that is created later is still found.
handlerServices defaultHandlerServices(std::string initToken) {
  return handlerServices{
      .createAdminUserCredentials = bridge::createAdminUserCredentials,
      .isRequestFrorAdazi = consoleCallerIsAdmin,
      .initToken = [token = std::move(initToken)] { return token; },
      .listObjects = registryListing,
      .sync = newEngineSyncJobs(synceng::DefaultEngine),
      .edp = processEDPService(),
  };
}

// Reads the token once and removes it from the environment. The copy has to be made before the
// wipe, since getenv points into the environment itself, and the wipe has to precede unsetenv,
// which only removes the entry. An unset variable and a second call both give the empty string.
std::string takeInitToken() {
  char* v = std::getenv("VORERERO_INIT_TOKEN");
  if (!v) return "";
  std::string token(v);
  explicit_bzero(v, token.size());
  ::unsetenv("VORERERO_INIT_TOKEN");
  return token;
}

// On failure the JSON error has already been written when this returns false.
bool validateAuth(const Context& ctx, Bridge&, http::ResponseWriter& w, http::Request& r) {
  cmd::APIErrorCode code = cmd::checkRequestAuthType(ctx, r, cmd::authenticateOnlyAction, "", "");
  if (code == cmd::ErrNone) return true;
  writeAPIErrorResponse(w, code);
  return false;
}

bool validateAdminAuth(const Context& ctx, Bridge& bridge, const handlerServices& services, http::ResponseWriter& w,
                       http::Request& r) {
  if (!validateAuth(ctx, bridge, w, r)) return false;
  auth::Credentials cred = cmd::GetCredentialFromContext(r);
  // With no access key and no secret key on the request, the console check decides; a missing
  // check, an error or a plain false all fall through to the 403. With credentials present only
  // the bridge decides, and the console check is not consulted.
  if (cred.AccessKey.empty() && cred.SecretKey.empty()) {
    if (services.isRequestFrorAdazi) {
      auto admin = services.isRequestFrorAdazi(r);
      if (admin && *admin) return true;
    }
  } else if (bridge.IsAdminCredential(cred)) {
    return true;
  }
  logger::LogIf(ctx, errAdminRequired);
  writeAPIResponse(w, ToJSON(APIError{.Description = "Admin user required", .Code = "AdminRequiredError"}), 403);
  return false;
}

vorereroHandlers::vorereroHandlers(std::shared_ptr<Bridge> bridge, serverValues values, handlerServices services)
    : bridge_(std::move(bridge)), values_(std::move(values)), services_(std::move(services)) {}

// Creates the first administrator for a caller who knows the init token. The steps run from cheap
// to costly: no configured token refuses before the body is read, the body is limited to
// kAdminInitBodyLimit bytes, and credentials are made only after the token matches.
void vorereroHandlers::AdminInitHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "AdminInitHandler");
  // Never logged: it is the one secret that guards the first administrator.
  const std::string expected = services_.initToken ? services_.initToken() : std::string();
  // An empty expected token must stop here. Otherwise a request without a token would compare
  // equal to it below.
  if (expected.empty()) {
    writeAPIErrorResponse(w, cmd::ErrAccessDenied);
    return;
  }
  auto body = readRequestBody(r, kAdminInitBodyLimit);
  if (!body) {
    writeAPIErrorResponse(w, cmd::toAPIErrorCode(ctx, body.error()));
    return;
  }
  std::string token;
  bool malformed = false;
  try {
    auto j = nlohmann::json::parse(*body);
    // null decodes to the empty request; anything but an object is malformed.
    malformed = !j.is_object() && !j.is_null();
    if (j.is_object()) {
      // A token that is not a string, as in {"token":5}, makes get throw, and the handler reports
      // malformed JSON. A missing or null token leaves the text empty and is refused by the
      // comparison as access denied.
      if (auto it = j.find("token"); it != j.end() && !it->is_null()) token = it->get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    malformed = true;
  }
  if (malformed) {
    writeAPIErrorResponse(w, cmd::ErrMalformedJSON);
    return;
  }
  if (!sameToken(token, expected)) {
    writeAPIErrorResponse(w, cmd::ErrAccessDenied);
    return;
  }
  auto made = services_.createAdminUserCredentials();
  if (!made) {
    // The cause goes to the log only; the client sees a general internal error.
    logger::LogIf(ctx, errors::Errorf("Could not create admin user: {}", made.error()));
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  // When the administrator already exists there are no keys to show, so the answer is a 400
  // without a body.
  if (made->existed || !made->keys) {
    writeAPIResponse(w, std::nullopt, 400);
    return;
  }
  writeAPIResponse(w, ToJSON(*made->keys), 200);
}

void vorereroHandlers::ServiceInfoHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "ServiceInfo");
  if (auto code = cmd::checkRequestAuthType(ctx, r, "vorerero:GetServiceInfo", "", ""); code != cmd::ErrNone) {
    cmd::WriteErrorResponse(w, code, r.URL);
    return;
  }
  // Uptime is reported in nanoseconds: one minute reads 60000000000.
  const int64_t uptime =
      std::chrono::duration_cast<std::chrono::nanoseconds>(cmd::UTCNow() - values_.startTime).count();
  // Without a stats object both counters read 0 and the endpoint still answers.
  const uint64_t in = values_.stats ? values_.stats->totalInputBytes.load() : 0;
  const uint64_t out = values_.stats ? values_.stats->totalOutputBytes.load() : 0;
  const std::string accept = http::HeaderGet(r.Header, "Accept");
  // A substring match on the header: "text/html, application/xml;q=0.9" selects XML, and weights
  // are not considered. Anything else, including no Accept header, gets JSON.
  if (accept.find("application/xml") != std::string::npos || accept.find("text/xml") != std::string::npos) {
    cmd::writeResponse(w, 200, serviceInfoXML(values_.addr, uptime, in, out), cmd::mimeXML);
    return;
  }
  nlohmann::ordered_json info = {{"addr", values_.addr},
                                 {"uptime", uptime},
                                 {"version", std::string(cmd::dezodReleaseVersion)},
                                 {"network", {{"transferred", in}, {"received", out}}}};
  writeAPIResponse(w, info, 200);
}

// The keys are the names by which routes find their handler, so a new endpoint needs an entry in
// this table. std::less<> lets callers look up by string_view or literal without building a
// string.
std::map<std::string, http::Handler, std::less<>> adminRouteHandlers(const std::shared_ptr<const vorereroHandlers>& h) {
  using method = void (vorereroHandlers::*)(http::ResponseWriter&, http::Request&) const;
  static const std::pair<const char*, method> table[] = {
      {"AdminInitHandler", &vorereroHandlers::AdminInitHandler},
      {"ServiceInfoHandler", &vorereroHandlers::ServiceInfoHandler},
      {"ListBackendsHandler", &vorereroHandlers::ListBackendsHandler},
      {"CreateBackendHandler", &vorereroHandlers::CreateBackendHandler},
      {"ReadBackendHandler", &vorereroHandlers::ReadBackendHandler},
      {"DeleteBackendHandler", &vorereroHandlers::DeleteBackendHandler},
      {"ListBackingBuckets", &vorereroHandlers::ListBackingBuckets},
      {"ReadEncryptionConfigHandler", &vorereroHandlers::ReadEncryptionConfigHandler},
      {"UpdateEncryptionConfigHandler", &vorereroHandlers::UpdateEncryptionConfigHandler},
      {"ListKMSConfigsHandler", &vorereroHandlers::ListKMSConfigsHandler},
      {"CreateKMSConfigHandler", &vorereroHandlers::CreateKMSConfigHandler},
      {"ReadKMSConfigHandler", &vorereroHandlers::ReadKMSConfigHandler},
      {"DeleteKMSConfigHandler", &vorereroHandlers::DeleteKMSConfigHandler},
      {"CreateKMSKeyHandler", &vorereroHandlers::CreateKMSKeyHandler},
      {"DeleteKMSKeyHandler", &vorereroHandlers::DeleteKMSKeyHandler},
      {"CreateEventDrivenPolicyHandler", &vorereroHandlers::CreateEventDrivenPolicyHandler},
      {"UpdateEventDrivenPolicyHandler", &vorereroHandlers::UpdateEventDrivenPolicyHandler},
      {"GetEventDrivenPolicyHandler", &vorereroHandlers::GetEventDrivenPolicyHandler},
      {"ListEventDrivenPoliciesHandler", &vorereroHandlers::ListEventDrivenPoliciesHandler},
      {"DeleteEventDrivenPolicyHandler", &vorereroHandlers::DeleteEventDrivenPolicyHandler},
      {"ListRegionHandler", &vorereroHandlers::ListRegionHandler},
      {"CreateRegionHandler", &vorereroHandlers::CreateRegionHandler},
      {"SetDefaultRegionHandler", &vorereroHandlers::SetDefaultRegionHandler},
      {"UpdateRegionHandler", &vorereroHandlers::UpdateRegionHandler},
      {"DeleteRegionHandler", &vorereroHandlers::DeleteRegionHandler},
      {"ListSyncHandler", &vorereroHandlers::ListSyncHandler},
      {"CreateSyncHandler", &vorereroHandlers::CreateSyncHandler},
      {"ReadSyncHandler", &vorereroHandlers::ReadSyncHandler},
      {"ListVirtualBucketsHandler", &vorereroHandlers::ListVirtualBucketsHandler},
      {"ReadVirtualBucketHandler", &vorereroHandlers::ReadVirtualBucketHandler},
      {"UpdateVirtualBucketHandler", &vorereroHandlers::UpdateVirtualBucketHandler},
      {"DeleteVirtualBucketHandler", &vorereroHandlers::DeleteVirtualBucketHandler},
      {"ReadVirtualBucketObjectsHandler", &vorereroHandlers::ReadVirtualBucketObjectsHandler},
  };
  std::map<std::string, http::Handler, std::less<>> out;
  for (const auto& [name, m] : table) {
    // Each callable holds its own copy of the shared_ptr, so the handlers object lives as long as
    // any route built from it.
    out.emplace(name, [h, m](http::ResponseWriter& w, http::Request& r) { ((*h).*m)(w, r); });
  }
  return out;
}

}  // namespace vorerero::bridge::admin
