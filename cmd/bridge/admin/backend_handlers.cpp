// The backend endpoints: list, create, read and remove storage backends,
// and list the buckets a backend itself holds.
#include <algorithm>
#include <array>

#include "cmd/auth/authorization.h"
#include "cmd/bridge/admin/api_reply.h"
#include "cmd/bridge/admin/handlers.h"
#include "cmd/bridge/admin/request_body.h"
#include "cmd/bridge/router/backend.h"
#include "cmd/bridge/router/backend_errors.h"
#include "cmd/logger/logger.h"
#include "cmd/web_context.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/json.h"
#include "pkg/conf/provider/provider.h"

namespace vorerero::bridge::admin {

namespace {

// Logged when a create request has an absent or empty protocol; the client gets the general
// ErrInvalidBackendData reply, not this text.
const Error errProtocolRequired = errors::New("protocol is required when creating a new backend");
// Returned by createBackendFromRequest for a protocol outside kProtocols. It too goes to the log
// only, behind the same ErrInvalidBackendData reply.
const Error errInvalidSignatureVersion = errors::New("Invalid signature version");

// Names are matched byte for byte, so "V4" passes while "v4" and "S3" are refused. The count is
// written out: a new name needs it raised, and a count above the number of names would still
// compile and pad the array with empty ones.
constexpr std::array<std::string_view, 11> kProtocols = {"V2",     "V4",      "fs",      "awsV2",   "awsV4",  "azure",
                                                         "google", "swiftV1", "swiftV2", "swiftV3", "unknown"};

struct createBackendRegion {
  std::string Region;
  std::string VirtualRegion;
};

// The decoded body of a create request. A member the body leaves out keeps its default here, so an
// absent protocol and an empty one are handled alike.
struct createBackendRequest {
  std::string Name, Endpoint, SignatureVersion, Protocol;
  std::string ProjectID, ProjectName, UserDomain, TenantDomain, TrustID;
  std::string AccessKey, SecretKey;
  bool SkipConnectivityCheck = false;
  // Holds the decoded bytes. The body carries them as padded base64: "e30=" becomes "{}", while
  // "e30" is refused as malformed.
  std::string KeyFile;
  std::vector<createBackendRegion> Regions;
  std::string SecretsStorageID;
};

// The admin view of a backend; every key is always written.
struct backendView {
  // There is no field for the secret key or the key file's contents, so neither can reach a reply
  // through this type; the key file shows up as a hash alone.
  std::string Provider, ID, Name, Endpoint, Protocol, ProjectID, AccessKey, KeyFileHash;
  // Keyed by virtual region name, the reverse of the map that createBackendFromRequest builds from
  // the request.
  std::map<std::string, std::string> Regions;
};

// ordered_json keeps insertion order, so the order of the list below is the order of the keys in
// the reply. Moving an entry changes the bytes that clients receive.
nlohmann::ordered_json toJSON(const backendView& b) {
  // Made an object up front: a backend without simple regions is then written as {} and not as
  // null.
  nlohmann::ordered_json regions = nlohmann::ordered_json::object();
  for (const auto& [k, v] : b.Regions) regions[k] = v;  // std::map: sorted keys
  return {{"provider", b.Provider},
          {"id", b.ID},
          {"name", b.Name},
          {"endpoint", b.Endpoint},
          {"protocol", b.Protocol},
          {"projectID", b.ProjectID},
          {"accessKey", b.AccessKey},
          {"keyFileHash", b.KeyFileHash},
          {"regions", std::move(regions)}};
}

// A null pointer stands for an absent list and succeeds with out untouched. On false, out may
// already hold the entries before the bad one, so the caller has to drop the whole request.
bool decodeRegions(const nlohmann::json* m, std::vector<createBackendRegion>& out) {
  if (!m) return true;
  if (!m->is_array()) return false;
  for (const auto& e : *m) {
    createBackendRegion region;
    // A null entry is accepted and becomes a region whose two names are empty; any other value
    // that is not an object fails the list.
    if (!e.is_null()) {
      if (!e.is_object()) return false;
      jsonFields f(e);
      if (!f.Text("region", region.Region) || !f.Text("virtualRegion", region.VirtualRegion)) return false;
    }
    out.push_back(std::move(region));
  }
  return true;
}

// Secrets stay out of the log: a decoding failure says nothing of the body.
std::optional<createBackendRequest> parseCreateBackend(const Context& ctx, http::ResponseWriter& w, http::Request& r) {
  // On nullopt the reply has already been written, so neither this function nor its caller may
  // write another.
  auto doc = readJSONBody(ctx, w, r, {});
  if (!doc) return std::nullopt;
  createBackendRequest req;
  jsonFields f(*doc);
  // The chain stops at the first member of the wrong type, and members it does not name are
  // ignored. The fields read before the failure are discarded with req.
  const bool ok = f.Text("name", req.Name) && f.Text("endpoint", req.Endpoint) &&
                  f.Text("signatureVersion", req.SignatureVersion) && f.Text("protocol", req.Protocol) &&
                  f.Text("projectID", req.ProjectID) && f.Text("projectName", req.ProjectName) &&
                  f.Text("userDomain", req.UserDomain) && f.Text("tenantDomain", req.TenantDomain) &&
                  f.Text("trustID", req.TrustID) && f.Text("accessKey", req.AccessKey) &&
                  f.Text("secretKey", req.SecretKey) && f.Bool("skipConnectivityCheck", req.SkipConnectivityCheck) &&
                  f.Bytes("keyFile", req.KeyFile) && decodeRegions(f.Member("regions"), req.Regions) &&
                  f.Text("secretsStorageID", req.SecretsStorageID);
  if (!ok) {
    logger::LogIf(ctx, errors::New("backend request does not match its format"));
    writeAPIErrorResponse(w, cmd::ErrMalformedJSON);
    return std::nullopt;
  }
  return req;
}

// An empty protocol passes here, so CreateBackendHandler has to refuse it beforehand. The access
// key, secret key and key file are not put into the record; the handler hands them to AddBackend
// separately.
Result<conf::Backend> createBackendFromRequest(const createBackendRequest& req) {
  if (!req.Protocol.empty() &&
      std::find(kProtocols.begin(), kProtocols.end(), std::string_view(req.Protocol)) == kProtocols.end()) {
    return Unexpected(errInvalidSignatureVersion);
  }
  std::map<std::string, std::string> regions;
  // Maps upstream region to virtual region, and a repeated upstream region keeps its last entry:
  // r1 to a followed by r1 to b leaves r1 to b.
  for (const auto& region : req.Regions) regions[region.Region] = region.VirtualRegion;
  conf::Backend b = conf::NewBackend(req.Name, req.Endpoint, req.Protocol, regions);
  b.ProjectID = req.ProjectID;
  b.ProjectName = req.ProjectName;
  b.UserDomain = req.UserDomain;
  b.TenantDomain = req.TenantDomain;
  b.TrustID = req.TrustID;
  return b;
}

// The backend the path's id names; nullopt after the reply: 400 without a
// body for an id that is not a UUID, notFound's for an unknown backend,
// code 6 for a failed read.
std::optional<conf::Backend> pathBackend(const Context& ctx, Bridge& bridge, http::ResponseWriter& w,
                                         const http::Request& r, const std::function<void(const UUID&)>& notFound) {
  auto text = pathName(r, "backendID");
  // A missing path variable is turned into an error as well, so it shares the 400 branch with text
  // that does not parse as a UUID.
  auto id = text ? UUID::Parse(*text) : Result<UUID>(Unexpected(errors::New("no backend id")));
  if (!id) {
    writeAPIResponse(w, std::nullopt, 400);
    return std::nullopt;
  }
  auto b = bridge.GetBackend(ctx, *id);
  if (b) return std::move(*b);
  if (b.error() == conf::ErrBackendNotFound) {
    // The callback has to write the reply itself, because the handlers return without writing once
    // they see nullopt.
    notFound(*id);
  } else {
    writeAPIErrorResponse(w, cmd::ErrInternalError);
  }
  return std::nullopt;
}

// Simple virtual region name -> upstream region name; composite regions
// are left out, and a later pair of one name replaces an earlier one.
std::map<std::string, std::string> regionMap(const conf::Backend& b) {
  std::map<std::string, std::string> out;
  for (const auto& ur : b.UpstreamRegions) {
    if (!ur) continue;
    for (const auto& vr : ur->VirtualRegions) {
      // One data shard and no parity shard is what counts as simple: 1+0 is listed, while a 1+1
      // replicated region is skipped.
      if (vr && vr->DataShards == 1 && vr->ParityShards == 0) out[vr->Name] = ur->Name;
    }
  }
  return out;
}

// Builds the full view by reading the backend's credentials and key file through the secrets
// storage. Failures are logged here with idText, so the callers only have to send the 500.
Result<backendView> viewOf(const Context& ctx, const handlerServices& services, const conf::Backend& b,
                           const std::string& idText) {
  router::Environment env;
  env.secretsStorage = services.secretsStorage;
  auto creds = router::backendCredential(env, ctx, b);
  if (!creds) {
    auto err = errors::Errorf("could not fetch credentials for backend {}: {}", idText, creds.error());
    logger::LogIf(ctx, err);
    return Unexpected(err);
  }
  auto keyFile = router::backendJSONCreds(env, ctx, b);
  if (!keyFile) {
    auto err = errors::Errorf("could not fetch JSON credentials for backend {}: {}", idText, keyFile.error());
    logger::LogIf(ctx, err);
    return Unexpected(err);
  }
  // Of the credentials, the access key alone is copied. The hash is taken even when the key file
  // is empty, so a backend without one shows the SHA-256 of no bytes and not an empty string.
  return backendView{.Provider = conf::provider::FromEndpoint(b.Endpoint),
                     .ID = b.ID.String(),
                     .Name = b.Name,
                     .Endpoint = b.Endpoint,
                     .Protocol = b.Protocol,
                     .ProjectID = b.ProjectID,
                     .AccessKey = creds->AccessKey,
                     .KeyFileHash = encoding::HexEncode(digest::SHA256(*keyFile)),
                     .Regions = regionMap(b)};
}

}  // namespace

void vorereroHandlers::ListBackendsHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "ListBackendsHandler");
  // This endpoint goes by a policy action where the others call adminOnly, so an ordinary user may
  // list backends if the policy allows it. Whatever code the check fails with, the client sees
  // ErrAccessDenied.
  if (cmd::checkRequestAuthType(ctx, r, "vorerero:ListBackends", "", "") != cmd::ErrNone) {
    writeAPIErrorResponse(w, cmd::ErrAccessDenied);
    return;
  }
  auto backends = bridge_->GetBackends(ctx);
  if (!backends) {
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  // Starting from an array makes an empty result "[]" and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& b : *backends) {
    if (!b) continue;
    // One backend whose credentials cannot be read fails the entire list. Nothing has been written
    // to w by then, so the error reply can still take the list's place.
    auto view = viewOf(ctx, services_, *b, b->ID.String());
    if (!view) {
      writeAPIErrorResponse(w, cmd::ErrInternalError);
      return;
    }
    list.push_back(toJSON(*view));
  }
  writeAPIResponse(w, list, 200);
}

void vorereroHandlers::CreateBackendHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "CreateBackendHandler");
  if (!adminOnly(ctx, w, r)) return;
  // Checked before the body is read: a length of zero or below, as with an empty or absent body,
  // is answered with 411.
  if (r.ContentLength < 1) {
    writeAPIErrorResponse(w, cmd::ErrMissingContentLength);
    return;
  }
  auto req = parseCreateBackend(ctx, w, r);
  if (!req) return;
  // Has to come before createBackendFromRequest, which lets an empty protocol through.
  if (req->Protocol.empty()) {
    logger::LogIf(ctx, errProtocolRequired);
    writeAPIErrorResponse(w, cmd::ErrInvalidBackendData);
    return;
  }
  auto backend = createBackendFromRequest(*req);
  if (!backend) {
    logger::LogIf(ctx, backend.error());
    writeAPIErrorResponse(w, cmd::ErrInvalidBackendData);
    return;
  }
  if (Error err = bridge_->AddBackend(ctx, *backend, req->AccessKey, req->SecretKey, req->KeyFile,
                                      req->SkipConnectivityCheck)) {
    logger::LogIf(ctx, err);
    // writeChangeReply answers the errors it recognises as a refused change and returns false for
    // the rest, which become a 500. A refusal wrapped in another error is not recognised.
    if (!writeChangeReply(w, err)) writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  // Reads the record back because the regions in the reply are taken from the stored backend. The
  // backend has been added by now, and a failed read answers 500 without undoing that.
  auto stored = bridge_->GetBackendByName(ctx, req->Name);
  if (!stored) {
    if (stored.error() == conf::ErrBackendNotFound) {
      logger::LogIf(ctx, errors::Errorf("Could not find newly created backend with name: {}", req->Name));
    }
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  // The short view: endpoint, protocol, projectID, accessKey and keyFileHash are left empty but
  // still appear as keys in the reply. ReadBackendHandler gives their values.
  backendView view{.Provider = conf::provider::FromEndpoint(stored->Endpoint),
                   .ID = backend->ID.String(),
                   .Name = backend->Name,
                   .Regions = regionMap(*stored)};
  writeAPIResponse(w, toJSON(view), 201);
}

void vorereroHandlers::ReadBackendHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "ReadBackendHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto b = pathBackend(ctx, *bridge_, w, r, [&](const UUID& id) {
    logger::LogIf(ctx, errors::Errorf("Could not find backend with ID: {}", id.String()));
    writeAPIResponse(w, std::nullopt, 404);
  });
  if (!b) return;
  auto view = viewOf(ctx, services_, *b, b->ID.String());
  if (!view) {
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  writeAPIResponse(w, toJSON(*view), 200);
}

void vorereroHandlers::DeleteBackendHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "DeleteBackendHandler");
  if (!adminOnly(ctx, w, r)) return;
  // An unknown id gets an error record with a body here, where ReadBackendHandler sends a bare
  // 404.
  auto b = pathBackend(ctx, *bridge_, w, r, [&](const UUID&) {
    writeAPIErrorRecord(w, 404, conf::ErrBackendNotFound.Message(), "RemoveBackendError");
  });
  if (!b) return;
  const UUID id = b->ID;
  // Retiring comes before the credentials are deleted, so a refused removal leaves the backend
  // with working credentials.
  if (Error err = bridge_->RetireBackend(ctx, id)) {
    // errors::Is looks through wrapping, and the reply carries the outer message, such as "backend
    // x cannot be removed: ...". Not found can still occur after pathBackend succeeded, if the
    // backend goes away in between.
    if (errors::Is(err, conf::ErrBackendNotFound)) {
      writeAPIErrorRecord(w, 404, err.Message(), "RemoveBackendError");
    } else if (errors::Is(err, conf::ErrCompositeVirtualRegionFound) || errors::Is(err, conf::ErrVirtualRegionInUse) ||
               errors::Is(err, conf::ErrVirtualRegionIsDefault)) {
      writeAPIErrorRecord(w, 400, err.Message(), "RemoveBackendError");
    } else {
      // Unexpected causes are kept in the log; the client gets the general internal error without
      // the message.
      logger::LogIf(ctx, err);
      writeAPIErrorResponse(w, cmd::ErrInternalError);
    }
    return;
  }
  // The backend is retired and its removal scheduled; credentials left
  // behind by a failure here are only logged.
  auto store = services_.secretsStorage(b->SecretsStorageID);
  if (!store) {
    logger::LogIf(ctx, store.error());
  } else if (Error err = (*store)->DeleteBackendCreds(ctx, id)) {
    logger::LogIf(ctx, err);
  }
  writeAPIResponse(w, std::nullopt, 204);
}

void vorereroHandlers::ListBackingBuckets(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "ListBackingBuckets");
  if (!adminOnly(ctx, w, r)) return;
  // An unknown backend is answered just like a malformed id here, with 400 and no body, and not
  // with the 404 of the read and delete endpoints.
  auto b = pathBackend(ctx, *bridge_, w, r, [&](const UUID&) { writeAPIResponse(w, std::nullopt, 400); });
  if (!b) return;
  auto client = bridge_->NewBackendClient(ctx, *b, "");
  if (!client) {
    // Errors from the backend's own client, here and from ListBuckets below, are translated into
    // API errors and not reported as a plain 500.
    writeAPIErrorResponse(w, router::sdkErrorToObjectError(client.error()));
    return;
  }
  auto buckets = (*client)->ListBuckets(ctx);
  if (!buckets) {
    writeAPIErrorResponse(w, router::sdkErrorToObjectError(buckets.error()));
    return;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& bucket : *buckets) {
    // The double braces build one object of two keys per bucket, in this order.
    list.push_back({{"name", bucket.Name}, {"created", conf::FormatTime(bucket.Created)}});
  }
  writeAPIResponse(w, list, 200);
}

}  // namespace vorerero::bridge::admin
