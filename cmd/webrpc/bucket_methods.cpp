// Buckets and backends: ListBuckets, GetBucketInfo, ListBackendBuckets,
// GetBackendInfo.
#include "cmd/bridge/router/backend.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"
#include "cmd/web_context.h"
#include "cmd/webrpc/answers.h"
#include "cmd/webrpc/checks.h"
#include "cmd/webrpc/json_time.h"
#include "cmd/webrpc/ui_version.h"
#include "cmd/webrpc/web_handlers.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/provider/provider.h"

namespace vorerero::cmd::webrpc {

namespace {

// bucketEntry puts it into the error it returns, and GetBucketInfo looks for it with errors::Is to
// choose the answer, so it has to stay a single shared instance.
const Error errBackendMissing = errors::New("backend missing");

// The two views of a bucket differ in what names its backends and regions.
enum class view { list, info };

// Looks up the sites of a region by the backend's provider, then by region name. An unknown
// provider or region gives JSON null, which a client can tell from an empty list of sites.
nlohmann::ordered_json coordinatesOf(const conf::Backend& b, const std::string& region) {
  const auto& nets = conf::provider::Networks();
  auto net = nets.find(b.ProviderName());
  if (net == nets.end()) return nullptr;
  auto r = net->second.find(region);
  if (r == net->second.end()) return nullptr;
  nlohmann::ordered_json sites = nlohmann::ordered_json::array();
  for (const auto& s : r->second.Sites) sites.push_back({{"lat", s.Lat}, {"lon", s.Lon}});
  return sites;
}

// JSON null when the bucket has used no keys, else one object for each key that is present.
nlohmann::ordered_json keysOf(const conf::VirtualBucket& vb) {
  if (vb.UsedEncryptionKeys.empty()) return nullptr;
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& k : vb.UsedEncryptionKeys) {
    if (!k) continue;
    // A key that was never revoked gets the zero conf::Time as RevokedAt, so the field is there in
    // each entry; KMSID is null for a key without one.
    keys.push_back({{"ID", k->ID.String()},
                    {"MasterKeyID", k->MasterKeyID},
                    {"CreatedAt", rfc3339(k->CreatedAt)},
                    {"RevokedAt", rfc3339(k->RevokedAt.value_or(conf::Time{}))},
                    {"KMSID", k->KMSID ? nlohmann::ordered_json(k->KMSID->String()) : nullptr},
                    {"KMS", nullptr}});
  }
  return keys;
}

// The console's entry for vb; the error when a region has no backend.
// located: the caller may see the bucket's location.
Result<nlohmann::ordered_json> bucketEntry(const conf::VirtualBucket& vb, view v, bool located, bool admin,
                                           const std::optional<std::string>& syncState) {
  // Created as arrays because a default JSON value is null; a bucket with nothing to show then
  // yields [] in all three places.
  nlohmann::ordered_json backends = nlohmann::ordered_json::array();
  nlohmann::ordered_json regions = nlohmann::ordered_json::array();
  nlohmann::ordered_json upstream = nlohmann::ordered_json::array();
  // May be null, so each use below tests it first; it is borrowed from vb and must not outlive it.
  const conf::VirtualRegion* region = vb.VirtualRegion.get();
  // The bucket's upstream buckets in its own region, not the cache regions'.
  for (const auto& ub : vb.UpstreamBuckets) {
    if (ub && ub->VirtualRegionID == vb.VirtualRegionID) upstream.push_back(ub->Name);
  }
  if (located && region) {
    for (const auto& ur : region->UpstreamRegions) {
      // One upstream region without a backend fails the whole entry instead of leaving a gap in
      // it.
      if (!ur || !ur->Backend) return Unexpected(errors::Errorf("virtual bucket invalid: {}", errBackendMissing));
      const conf::Backend& b = *ur->Backend;
      // Both arrays grow together, so index i means the same upstream region in each. For a
      // backend named "aws" the list view puts its id in backends and "aws" in the region's entry;
      // the info view puts "aws" in backends and leaves the region's field empty.
      backends.push_back(v == view::list ? b.ID.String() : b.Name);
      regions.push_back({{"id", ""},
                         {"backend", v == view::list ? b.Name : ""},
                         {"name", ur->Name},
                         {"virtualName", region->Name},
                         {"coordinates", v == view::list ? coordinatesOf(b, ur->Name) : nullptr}});
    }
  }
  // The three arrays are moved from here and must not be read afterwards. isComposite does not
  // depend on located, so a caller without the right to see the location still learns it.
  nlohmann::ordered_json e = {{"name", vb.Name},
                              {"creationDate", rfc3339(vb.CreatedAt)},
                              {"backends", std::move(backends)},
                              {"regions", std::move(regions)},
                              {"buckets", std::move(upstream)},
                              {"isComposite", region && region->IsComposite()},
                              {"versioning", vb.Versioning}};
  // A provider is given for a simple region only, since it is taken from the region's one backend.
  if (v == view::info && region && region->IsSimple()) {
    auto b = region->Backend();
    if (!b) return Unexpected(b.error());
    e["provider"] = b->ProviderName();
  }
  e["encryption"] = {{"enabled", vb.EncryptionEnabled}, {"keysUsed", v == view::info ? keysOf(vb) : nullptr}};
  e["encryptionToggleAllowed"] = admin;
  e["caching"] = {{"enabled", vb.Caching}};
  // Left out altogether when there is no state, rather than sent as null.
  if (syncState) e["syncInfo"] = {{"state", *syncState}};
  return e;
}

// The backend the id names, or the answer: 400 for an id that is not a
// UUID, 404 for none, 500 for another failure.
std::expected<conf::Backend, jsonRPCError> backendByID(const Context& ctx, bridge::Bridge& b, const std::string& id) {
  auto uuid = UUID::Parse(id);
  if (!uuid) return std::unexpected(fromCode(ErrBadRequest));
  auto backend = b.GetBackend(ctx, *uuid);
  if (backend) return std::move(*backend);
  // An unknown id is an ordinary outcome and is not logged; other failures are logged in full
  // while the client gets only the general answer.
  if (errors::Is(backend.error(), conf::ErrBackendNotFound)) return std::unexpected(fromCode(ErrNoSuchBackend));
  logger::LogIf(ctx, backend.error());
  return std::unexpected(fromCode(ErrInternalError));
}

}  // namespace

// Authenticates the caller once and then reuses the result for the listing right and for the
// location right of each bucket, so the request's credentials are not checked again on each turn
// of the loop.
Reply vorereroWebHandlers::ListBuckets(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "WebListBuckets");
  auto caller = authenticateWebCaller(ctx, c.r);
  if (!caller) return std::unexpected(fromError(caller.error()));
  if (Error err = callerMay(ctx, *caller, "s3:ListAllMyBuckets", "", "")) return std::unexpected(fromError(err));
  auto all = bridge_->GetBuckets(ctx);
  if (!all) return std::unexpected(fromError(all.error()));
  // A failed lookup is not an error here: it counts as no administrator and only turns
  // encryptionToggleAllowed off.
  auto admin = isRequestFrorAdazi(c.r);
  nlohmann::ordered_json buckets = nlohmann::ordered_json::array();
  for (const auto& vb : *all) {
    if (!vb) continue;
    // Stays empty without a sync service or when no job is returned, and the entry then has no
    // syncInfo.
    std::optional<std::string> sync;
    if (services_.sync) {
      if (auto job = services_.sync->Job(ctx, vb->Name)) sync = job->State;
    }
    // callerMay returns an Error, so the negation means allowed. A bucket whose location is denied
    // is still listed, with empty backends and regions.
    const bool located = !callerMay(ctx, *caller, "s3:GetBucketLocation", vb->Name, "");
    auto e = bucketEntry(*vb, view::list, located, admin && *admin, sync);
    // An error in a single entry ends the whole call, so no partial list is sent.
    if (!e) return std::unexpected(fromError(e.error()));
    buckets.push_back(std::move(*e));
  }
  return nlohmann::ordered_json{{"buckets", std::move(buckets)}, {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::GetBucketInfo(Call& c, const GetBucketInfoArgs& a) const {
  Context ctx = newWebContext(c.r, c.w, "WebGetBucketInfo", a.BucketName, "", "");
  // The location right is demanded before the bucket is looked up, so a caller without it cannot
  // learn whether the bucket exists; it is also why bucketEntry gets located as true below.
  if (Error err = isS3ActionAllowed(ctx, c.r, "s3:GetBucketLocation", a.BucketName, "")) {
    return std::unexpected(fromError(err));
  }
  auto vb = bridge_->GetBucket(ctx, a.BucketName);
  if (!vb) {
    if (errors::Is(vb.error(), conf::ErrVirtualBucketNotFound)) {
      // The name is passed twice: in the error, and as the parameter the message may mention.
      return std::unexpected(fromError(BucketNotFound{.Bucket = a.BucketName}, {a.BucketName}));
    }
    logger::LogIf(ctx, vb.error());
    return std::unexpected(internalForm(ErrInternalError));
  }
  std::optional<std::string> sync;
  if (services_.sync) {
    if (auto job = services_.sync->Job(ctx, vb->Name)) sync = job->State;
  }
  auto admin = isRequestFrorAdazi(c.r);
  auto e = bucketEntry(*vb, view::info, true, admin && *admin, sync);
  if (!e) {
    logger::LogIf(ctx, e.error());
    // A missing backend keeps its own message, while other failures are replaced by the general
    // internal error.
    if (errors::Is(e.error(), errBackendMissing)) return std::unexpected(fromError(e.error()));
    return std::unexpected(internalForm(ErrInternalError));
  }
  return nlohmann::ordered_json{{"bucket", std::move(*e)}, {"uiVersion", uiVersion()}};
}

// Asks the backend itself for its buckets through a client made for this call, so the answer also
// covers buckets that no virtual bucket uses.
Reply vorereroWebHandlers::ListBackendBuckets(Call& c, const BackendIDArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebListBackendBuckets");
  if (Error err = isS3ActionAllowed(ctx, c.r, "s3:ListAllMyBuckets", "", "")) return std::unexpected(fromError(err));
  auto backend = backendByID(ctx, *bridge_, a.BackendID);
  if (!backend) return std::unexpected(backend.error());
  auto client = bridge_->NewBackendClient(ctx, *backend, "");
  if (!client) return std::unexpected(fromError(client.error()));
  auto listed = (*client)->ListBuckets(ctx);
  // The upstream error is reduced to an S3 code and only that code's description is sent on, not
  // the upstream status.
  if (!listed) return std::unexpected(internalForm(toAPIErrorCode(ctx, listed.error())));
  nlohmann::ordered_json buckets = nlohmann::ordered_json::array();
  nlohmann::ordered_json regions = nlohmann::ordered_json::array();
  for (const BucketInfo& b : *listed) {
    buckets.push_back({{"name", b.Name}, {"creationDate", rfc3339(b.Created)}});
    // Collected in the order of buckets, so entry i is the region of bucket i; two buckets give
    // two regions, even when these are equal.
    regions.push_back(b.Region);
  }
  nlohmann::ordered_json rep = {{"buckets", std::move(buckets)}, {"uiVersion", uiVersion()}};
  // The regions are added for the two Swift protocols only, and not for an empty list, so a client
  // has to expect the key to be absent.
  if (!listed->empty() && (backend->Protocol == "swiftV2" || backend->Protocol == "swiftV3")) {
    rep["bucketRegions"] = std::move(regions);
  }
  return rep;
}

// Needs only the login check, as no action or bucket is named, and unlike ListBackendBuckets it
// makes no client for the backend.
Reply vorereroWebHandlers::GetBackendInfo(Call& c, const BackendIDArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebGetBackendInfo");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  auto backend = backendByID(ctx, *bridge_, a.BackendID);
  if (!backend) return std::unexpected(backend.error());
  return nlohmann::ordered_json{{"provider", backend->ProviderName()},
                                {"defaultRegion", bridge::router::getBackendDefaultRegion(*backend)}};
}

}  // namespace vorerero::cmd::webrpc
