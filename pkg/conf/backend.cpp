/*
 * Builds a backend's region tree, checks it and picks its default region. The provider is not
 * stored: it is worked out from Endpoint on each call, and the provider's network, if there is
 * one, decides which region names are allowed and which is the default. Construction does not
 * validate, so a record can hold names the provider lacks until Validate is called. Regions are
 * held by shared pointers, so copying a backend or an upstream region still shares the virtual
 * regions below it.
 */
#include "pkg/conf/backend.h"

#include <algorithm>

#include "pkg/conf/errors.h"
#include "pkg/conf/internal.h"
#include "pkg/conf/provider/provider.h"
#include "pkg/conf/upstream_region.h"
#include "pkg/conf/virtual_region.h"

namespace vorerero::conf {

namespace {

// The provider's region network, or null when it has none.
const provider::Network* networkOf(const std::string& provider_name) {
  const auto& networks = provider::Networks();
  auto it = networks.find(provider_name);
  return it == networks.end() ? nullptr : &it->second;
}

// An upstream region with one new simple virtual region, each listing the
// other.
std::shared_ptr<UpstreamRegion> newRegionPair(const std::string& upstream_name, const std::string& virtual_name) {
  auto ur = std::make_shared<UpstreamRegion>();
  ur->Name = upstream_name;
  auto vr = std::make_shared<VirtualRegion>();
  vr->Name = virtual_name;
  vr->DataShards = 1;
  vr->ParityShards = 0;
  vr->UpstreamRegions.push_back(detail::backReference(*ur));
  ur->VirtualRegions.push_back(std::move(vr));
  return ur;
}

}  // namespace

Backend NewBackend(std::string name, std::string endpoint, std::string protocol,
                   const std::map<std::string, std::string>& regions) {
  Backend b;
  b.Name = std::move(name);
  b.Endpoint = std::move(endpoint);
  b.Protocol = std::move(protocol);
  b.SecretsStorageID = "default";
  for (const auto& [upstream_name, virtual_name] : regions) {
    b.UpstreamRegions.push_back(newRegionPair(upstream_name, virtual_name));
  }
  // Endpoint must be set by now, since ProviderName reads it.
  if (const provider::Network* network = networkOf(b.ProviderName())) {
    for (const auto& [code, region] : *network) {
      // The caller's mapping wins, and a code is not added twice, which Validate would refuse as a
      // duplicate name. With regions {a: x} and a network of a and b, the result is a with x, then
      // b with b.
      if (!regions.contains(code)) b.UpstreamRegions.push_back(newRegionPair(code, code));
    }
  }
  return b;
}

std::string Backend::ProviderName() const { return provider::FromEndpoint(Endpoint); }

bool Backend::TopologyUserDefined() const { return ProviderName() == provider::kUnknown; }

// Gives back a map of the shape NewBackend takes.
std::map<std::string, std::string> Backend::RegionsMap() const {
  std::map<std::string, std::string> out;
  for (const auto& ur : UpstreamRegions) {
    for (const auto& vr : ur->VirtualRegions) {
      if (vr->IsSimple()) out[ur->Name] = vr->Name;
    }
  }
  return out;
}

// The match is exact, including case; an empty list gives false.
bool Backend::HasProtocol(std::initializer_list<std::string_view> protocols) const {
  return std::find(protocols.begin(), protocols.end(), Protocol) != protocols.end();
}

// Returns at the first broken rule, so the order decides which error a caller sees. The name comes
// first: AddBackend relies on that error to know when there is no usable name to quote.
Error Backend::Validate(bool full) const {
  if (detail::isBlank(Name)) return ErrBackendNameInvalid;
  if (!detail::isRecordState(State)) return ErrBackendStateInvalid;
  VORERERO_RETURN_IF_ERROR(provider::ValidateEndpoint(Endpoint));
  if (UpstreamRegions.empty()) return ErrBackendNoUpstreamRegions;
  for (const auto& ur : UpstreamRegions) {
    if (Error err = ur->Validate(full)) return errors::Errorf("one or more upstream regions is not valid: {}", err);
  }
  // Virtual regions carry the same state as their backend; setStates in the store writes both
  // together to keep this true.
  for (const auto& ur : UpstreamRegions) {
    for (const auto& vr : ur->VirtualRegions) {
      if (vr->State != State) return ErrVirtualRegionStateMismatch;
    }
  }
  // Every pair is compared, and the pointer test skips a region against itself. Only the first
  // virtual region of each is looked at.
  for (const auto& a : UpstreamRegions) {
    for (const auto& b : UpstreamRegions) {
      if (a == b) continue;
      if (a->Name == b->Name) {
        return errors::Errorf("upstream region {} invalid: {}", a->Name, ErrBackendDuplicateUpstreamRegionName);
      }
      // A region without virtual regions (possible only when not full) has
      // no simple region name to clash with.
      if (!a->VirtualRegions.empty() && !b->VirtualRegions.empty() &&
          a->VirtualRegions.front()->Name == b->VirtualRegions.front()->Name) {
        return errors::Errorf("upstream region {} invalid: {}", a->Name, ErrBackendDuplicateSimpleVirtualRegionName);
      }
    }
  }
  std::string provider_name = ProviderName();
  // A provider without a network skips this check, so its region names are free.
  if (const provider::Network* network = networkOf(provider_name)) {
    for (const auto& ur : UpstreamRegions) {
      if (!network->contains(ur->Name)) {
        return errors::Errorf("region {} invalid: {}", ur->Name, ErrUpstreamRegionNotSupported);
      }
    }
  }
  if (provider_name == provider::kFS) {
    if (UpstreamRegions.size() > 1) {
      return errors::Errorf("file system backend invalid: {}", ErrBackendTooManyVirtualRegions);
    }
    // front() is valid: an empty list was refused above, and so was more than one region.
    const UpstreamRegion& only = *UpstreamRegions.front();
    if (!only.VirtualRegions.empty() && only.Name != only.VirtualRegions.front()->Name) {
      return errors::Errorf("file system backend invalid: {}", ErrVirtualRegionNameMismatch);
    }
  }
  return {};
}

// With a network, regions are validated in list order until the default one is met, so those after
// it go unchecked. If the network's default is not among the backend's regions, all are checked
// and the first is returned. Without a network nothing is validated and the first region is the
// answer.
Result<UpstreamRegion> Backend::DefaultUpstreamRegion() const {
  std::string provider_name = ProviderName();
  if (const provider::Network* network = networkOf(provider_name)) {
    for (const auto& ur : UpstreamRegions) {
      if (Error err = ur->Validate(true)) {
        return Unexpected(errors::Errorf("one or more upstream regions is invalid: {}", err));
      }
      auto it = network->find(ur->Name);
      if (it == network->end()) {
        return Unexpected(errors::Errorf("upstream region {} invalid for storage provider {}: {}", ur->Name,
                                         provider_name, ErrUpstreamRegionNotSupported));
      }
      if (it->second.Default) return *ur;
    }
  }
  if (UpstreamRegions.empty()) return Unexpected(ErrBackendNoUpstreamRegions);
  return *UpstreamRegions.front();
}

Result<std::shared_ptr<VirtualRegion>> Backend::DefaultVirtualRegion() const {
  VORERERO_TRY(auto ur, DefaultUpstreamRegion());
  // ur is a copy, but its list points at the same virtual regions as the backend, so the caller
  // gets the backend's own record and changes to it show there.
  return ur.SimpleVirtualRegion();
}

}  // namespace vorerero::conf
