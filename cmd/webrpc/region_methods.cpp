// Regions: the simple and composite listings, the default region, simple
// regions over one backend's upstream region and composite regions over
// several simple ones.
#include <nlohmann/json.hpp>

#include "cmd/web_context.h"
#include "cmd/webrpc/admin_check.h"
#include "cmd/webrpc/answers.h"
#include "cmd/webrpc/checks.h"
#include "cmd/webrpc/ui_version.h"
#include "cmd/webrpc/web_handlers.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/json.h"
#include "pkg/conf/virtual_region.h"

namespace vorerero::cmd::webrpc {

namespace {

// The dispersal whose regions may drop their data shards.
constexpr std::string_view kDiscardingDispersal = "kolvi";

// The success reply of the methods that change regions, which have nothing to report but the UI
// version.
nlohmann::ordered_json generic() { return nlohmann::ordered_json{{"uiVersion", uiVersion()}}; }

// Goes through text to get from nlohmann::json, which the region is converted to, to the
// ordered_json that replies are built from. The plain type sorts its keys, so a region's fields
// come out in alphabetical order.
nlohmann::ordered_json regionJSON(const conf::VirtualRegion& r) {
  return nlohmann::ordered_json::parse(nlohmann::json(r).dump());
}

}  // namespace

Reply vorereroWebHandlers::GetSimpleRegions(Call& c, const BackendIDArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebGetSimpleRegions");
  // Names no action, bucket or object. The two listings rely on this check alone, while the
  // methods that change regions call refuseUnlessAdministrator.
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  auto active = bridge_->GetActiveRegionsNew(ctx);
  if (!active) return std::unexpected(fromError(active.error()));
  bridge::RegionList kept;
  if (a.BackendID.empty()) {
    kept = conf::SimpleVirtualRegions(*active);
  } else {
    auto id = UUID::Parse(a.BackendID);
    // A malformed id is answered here as a bad request, so the filter below works only with a
    // parsed UUID.
    if (!id) return std::unexpected(fromCode(ErrBadRequest));
    auto byBackend = conf::VirtualRegionsByBackend(*active, *id);
    if (!byBackend) return std::unexpected(fromError(byBackend.error()));
    kept = std::move(*byBackend);
  }
  // An object keyed by region name, unlike the array GetCompositeRegions answers with; a client
  // has to read the two differently.
  nlohmann::ordered_json regions = nlohmann::ordered_json::object();
  for (const auto& r : kept) {
    if (r) regions[r->Name] = regionJSON(*r);  // a later region of the same name wins
  }
  return nlohmann::ordered_json{{"regions", std::move(regions)}, {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::GetCompositeRegions(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "WebGetCompositeRegions");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  auto active = bridge_->GetActiveRegionsNew(ctx);
  if (!active) return std::unexpected(fromError(active.error()));
  nlohmann::ordered_json regions = nlohmann::ordered_json::array();
  for (const auto& r : conf::CompositeVirtualRegions(*active)) {
    // Null entries are skipped. The rest keep the order of the list, and two of the same name
    // would both appear, as nothing is keyed by name.
    if (r) regions.push_back(regionJSON(*r));
  }
  return nlohmann::ordered_json{{"regions", std::move(regions)}, {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::SetDefaultRegion(Call& c, const SetDefaultRegionArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebSetDefaultRegion");
  // The refusal is already a finished reply error, so it is returned as it is and not put through
  // fromError. It comes before any argument is parsed or the bridge is touched.
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  // Whatever the bridge reports, the caller sees only an internal error; the cause is dropped
  // here.
  if (bridge_->SetDefaultRegion(ctx, a.Region)) return std::unexpected(internalError());
  return generic();
}

Reply vorereroWebHandlers::AddRegion(Call& c, const AddRegionArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebAddRegion");
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  auto id = UUID::Parse(a.BackendID);
  if (!id) return std::unexpected(fromCode(ErrBadRequest));
  // Takes the backend by id, so unlike UpdateRegion it needs no lookup first, and an unknown
  // backend can show only as an error from the bridge.
  if (Error err = bridge_->AddRegion(ctx, *id, a.Region, a.VRegion)) return std::unexpected(fromError(err));
  return generic();
}

Reply vorereroWebHandlers::UpdateRegion(Call& c, const UpdateRegionArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebUpdateRegion");
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  auto id = UUID::Parse(a.BackendID);
  if (!id) return std::unexpected(fromCode(ErrBadRequest));
  // Looked up because the bridge's UpdateRegion wants the backend's name, while the client sends
  // its id.
  auto backend = bridge_->GetBackend(ctx, *id);
  if (!backend) {
    // Only a missing backend gets its own code; any other lookup error is answered as internal,
    // without its cause.
    if (errors::Is(backend.error(), conf::ErrBackendNotFound)) return std::unexpected(fromCode(ErrNoSuchBackend));
    return std::unexpected(internalError());
  }
  if (Error err = bridge_->UpdateRegion(ctx, backend->Name, a.Region, a.NewRegion, a.NewVRegion)) {
    return std::unexpected(fromError(err));
  }
  return generic();
}

Reply vorereroWebHandlers::RemoveRegion(Call& c, const RemoveRegionArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebRemoveRegion");
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  if (Error err = bridge_->DeleteRegion(ctx, a.Region)) return std::unexpected(fromError(err));
  return generic();
}

Reply vorereroWebHandlers::AddCompositeRegion(Call& c, const AddCompositeRegionArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebAddCompositeRegion");
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  // Both conditions must hold. With Dispersal "kolvi" and DiscardDataShards true the result is
  // true; with any other dispersal the flag is silently taken as false and the region is still
  // added. Dispersal itself is not passed on, so this test is its only use here.
  const bool discard = a.Dispersal == kDiscardingDispersal && a.DiscardDataShards;
  auto added = bridge_->AddVirtualRegion(ctx, a.Name, a.SimpleRegions, a.DataShards, discard, a.Profile);
  if (!added) return std::unexpected(fromError(added.error()));
  return generic();
}

Reply vorereroWebHandlers::RemoveCompositeRegions(Call& c, const RemoveCompositeRegionsArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebRemoveCompositeRegions");
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  // Deletes one by one and stops at the first error, with nothing put back. For names a, b, c with
  // b failing, a is gone, c is untouched and the caller gets b's error. An empty list succeeds
  // without doing anything.
  for (const std::string& name : a.Names) {
    if (Error err = bridge_->DeleteRegion(ctx, name)) return std::unexpected(fromError(err));
  }
  return generic();
}

}  // namespace vorerero::cmd::webrpc
