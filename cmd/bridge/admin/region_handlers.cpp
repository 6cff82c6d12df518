// The virtual-region endpoints: list, create, choose the default, rename a
// simple region with its upstream region, and remove a region.
#include "cmd/auth/authorization.h"
#include "cmd/bridge/admin/api_reply.h"
#include "cmd/bridge/admin/handlers.h"
#include "cmd/bridge/admin/request_body.h"
#include "cmd/logger/logger.h"
#include "cmd/web_context.h"

namespace vorerero::bridge::admin {

namespace {

// Goes to the log only; the client gets the general malformed JSON reply.
const Error errRegionRequestFormat = errors::New("region request does not match its format");

// The ordered JSON type keeps the keys in the order they are added. Name and upstream are written
// for every region, the others only when they are not zero, false or empty.
nlohmann::ordered_json regionJSON(const conf::VirtualRegion& vr) {
  // Starting from null matters: push_back turns it into an array on first use, so a region without
  // upstream regions shows "upstream":null and not [].
  nlohmann::ordered_json upstream = nullptr;
  for (const auto& ur : vr.UpstreamRegions) {
    if (!ur) continue;
    // An upstream region without a backend keeps the colon, giving ":r1" for a region named r1.
    const std::string backend = ur->Backend ? ur->Backend->Name : std::string();
    upstream.push_back(backend + ":" + ur->Name);
  }
  nlohmann::ordered_json j = {{"name", vr.Name}, {"upstream", std::move(upstream)}};
  if (vr.DataShards != 0) j["k"] = vr.DataShards;
  if (vr.DiscardDataShards) j["discardk"] = true;
  if (!vr.PerformanceProfile.empty()) j["profile"] = vr.PerformanceProfile;
  if (vr.Default) j["default"] = true;
  if (!vr.UpstreamBuckets.empty()) j["buckets"] = static_cast<int64_t>(vr.UpstreamBuckets.size());
  return j;
}

// An absent member leaves the default given here, so a request without k reaches AddVirtualRegion
// with 0, and judging that value is left to the bridge.
struct createRegion {
  std::string Name;
  std::vector<std::string> Upstream;
  int64_t K = 0;
  bool DiscardK = false;
  std::string Profile;
};

// The record's own decoding, then the field types; unknown keys are ignored.
template <class Fill>
bool decodeInto(const Context& ctx, http::ResponseWriter& w, const nlohmann::json& doc, Fill fill) {
  // The callbacks chain their reads with &&, so the first member of the wrong type ends the
  // decoding. On false the reply is already written, and the caller must return without writing
  // another.
  jsonFields f(doc);
  if (fill(f)) return true;
  logger::LogIf(ctx, errRegionRequestFormat);
  writeAPIErrorResponse(w, cmd::ErrMalformedJSON);
  return false;
}

std::optional<createRegion> parseCreateRegion(const Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto doc = readJSONBody(ctx, w, r, {.emptyBodyGuard = true, .logReadFailure = false});
  if (!doc) return std::nullopt;
  createRegion req;
  // These two are read only so that a wrong type is refused. "default":"yes" gives 400, while
  // "default":true is accepted and then dropped.
  bool isDefault = false;
  int64_t buckets = 0;
  if (!decodeInto(ctx, w, *doc, [&](jsonFields& f) {
        return f.Text("name", req.Name) && f.Texts("upstream", req.Upstream) && f.Int("k", req.K) &&
               f.Bool("discardk", req.DiscardK) && f.Text("profile", req.Profile) && f.Bool("default", isDefault) &&
               f.Int("buckets", buckets);
      })) {
    return std::nullopt;
  }
  return req;
}

// The single text member key of the body, nullopt after a reply.
std::optional<std::pair<std::string, std::string>> parseUpdateRegion(const Context& ctx, http::ResponseWriter& w,
                                                                     http::Request& r) {
  auto doc = readJSONBody(ctx, w, r, {.emptyBodyGuard = true});
  if (!doc) return std::nullopt;
  // The first is the new upstream name, from "name", and the second the new virtual region name,
  // from "virtualRegion". Both are plain texts, so swapping them would still compile.
  std::pair<std::string, std::string> names;
  if (!decodeInto(ctx, w, *doc, [&](jsonFields& f) {
        return f.Text("name", names.first) && f.Text("virtualRegion", names.second);
      })) {
    return std::nullopt;
  }
  return names;
}

// A true result from writeChangeReply means that it has answered; the internal error is written
// only otherwise, which keeps it to one reply per request.
void changeOrInternal(http::ResponseWriter& w, const Error& err) {
  if (!writeChangeReply(w, err)) writeAPIErrorResponse(w, cmd::ErrInternalError);
}

}  // namespace

// Access is decided by the ListVRegions action and not by adminOnly, so a user with that
// permission may list. Any reason for refusal is answered as access denied.
void vorereroHandlers::ListRegionHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "ListRegionHandler");
  if (cmd::checkRequestAuthType(ctx, r, "vorerero:ListVRegions", "", "") != cmd::ErrNone) {
    writeAPIErrorResponse(w, cmd::ErrAccessDenied);
    return;
  }
  const auto query = r.URL.Query();
  auto it = query.find("filter");
  // Only the first filter value counts, and the match is exact: "filter=inuse&filter=x" filters,
  // "filter=x&filter=inuse" does not.
  const bool inUse = it != query.end() && !it->second.empty() && it->second.front() == "inuse";
  auto regions = bridge_->GetActiveRegionsNew(ctx);
  if (!regions) {
    logger::LogIf(ctx, regions.error());
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  // As in regionJSON, a list that stays empty is sent as null.
  nlohmann::ordered_json list = nullptr;
  for (const auto& vr : *regions) {
    if (!vr || (inUse && vr->UpstreamBuckets.empty())) continue;
    list.push_back(regionJSON(*vr));
  }
  writeAPIResponse(w, list, 200);
}

void vorereroHandlers::CreateRegionHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "CreateRegionHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto req = parseCreateRegion(ctx, w, r);
  if (!req) return;
  auto id = bridge_->AddVirtualRegion(ctx, req->Name, req->Upstream, req->K, req->DiscardK, req->Profile);
  if (!id) {
    logger::LogIf(ctx, id.error());
    changeOrInternal(w, id.error());
    return;
  }
  // The reply is the new region's ID as a bare JSON text.
  writeAPIResponse(w, nlohmann::ordered_json(id->String()), 201);
}

void vorereroHandlers::SetDefaultRegionHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "DefaultRegionHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto doc = readJSONBody(ctx, w, r, {.emptyBodyGuard = true});
  if (!doc) return;
  std::string name;
  if (!decodeInto(ctx, w, *doc, [&](jsonFields& f) { return f.Text("virtualRegion", name); })) return;
  // An absent name and an empty one look the same here; both get 400 with no body, before the
  // bridge is asked.
  if (name.empty()) {
    writeAPIResponse(w, std::nullopt, 400);
    return;
  }
  if (Error err = bridge_->SetDefaultRegion(ctx, name)) {
    logger::LogIf(ctx, err);
    changeOrInternal(w, err);
    return;
  }
  writeAPIResponse(w, nlohmann::ordered_json(true), 200);
}

// The path names the region and the body holds the new names. The region is looked up first
// because the bridge's UpdateRegion needs its backend and current upstream name.
void vorereroHandlers::UpdateRegionHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "UpdateRegionHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto name = pathName(r, "vregion");
  if (!name) {
    writeAPIResponse(w, std::nullopt, 400);
    return;
  }
  // The body is read before the lookup, so a malformed one is reported as such even when the
  // region does not exist.
  auto names = parseUpdateRegion(ctx, w, r);
  if (!names) return;
  auto regions = bridge_->GetActiveRegionsNew(ctx);
  if (!regions) {
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  std::shared_ptr<conf::VirtualRegion> region;
  for (const auto& vr : *regions) {
    if (vr && vr->Name == *name) {
      region = vr;
      break;
    }
  }
  if (!region) {
    writeAPIResponse(w, std::nullopt, 404);
    return;
  }
  // Renaming is for simple regions only: one data shard and no parity. Two upstream regions with k
  // = 1 leave one parity shard and are refused with 400.
  if (region->DataShards != 1 || region->ParityShards != 0) {
    writeAPIResponse(w, std::nullopt, 400);
    return;
  }
  // The shard counts promise exactly one upstream region. A stored region that breaks this is
  // answered as an internal error, and the check must come before front() is dereferenced below.
  if (region->UpstreamRegions.size() != 1 || !region->UpstreamRegions.front()) {
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  const std::string upstream = region->UpstreamRegions.front()->Name;
  auto backend = region->Backend();
  if (!backend) {
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  // An empty or absent name keeps the current one: {"name":"r9"} on region east over us-east-1
  // sends r9 and east.
  const std::string newUpstream = names->first.empty() ? upstream : names->first;
  const std::string newName = names->second.empty() ? region->Name : names->second;
  if (Error err = bridge_->UpdateRegion(ctx, backend->Name, upstream, newUpstream, newName)) {
    logger::LogIf(ctx, err);
    changeOrInternal(w, err);
    return;
  }
  // Built from the names just sent, without reading the region again; "default" is a fixed false
  // even for the default region.
  writeAPIResponse(
      w,
      nlohmann::ordered_json{
          {"backend", backend->Name}, {"name", newUpstream}, {"virtualRegion", newName}, {"default", false}},
      200);
}

void vorereroHandlers::DeleteRegionHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "DeleteRegionHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto name = pathName(r, "vregion");
  if (!name) {
    writeAPIResponse(w, std::nullopt, 400);
    return;
  }
  // No lookup comes first, so an unknown name is the bridge's to refuse and goes through
  // changeOrInternal, unlike the 404 of an update.
  if (Error err = bridge_->DeleteRegion(ctx, *name)) {
    logger::LogIf(ctx, err);
    changeOrInternal(w, err);
    return;
  }
  writeAPIResponse(w, std::nullopt, 204);
}

}  // namespace vorerero::bridge::admin
