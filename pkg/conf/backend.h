// Backend: one storage provider account the gateway fronts, with the
// regions (upstream regions) it offers, each with its simple virtual region.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/conf/types.h"

namespace vorerero::conf {

struct Backend {
  UUID ID;
  std::string Name;
  std::string State;
  bool Restricted = false;  // only the built-in cache backend
  std::string Endpoint;
  std::string Protocol;
  std::string ProjectID;
  std::string ProjectName;
  std::string UserDomain;
  std::string TenantDomain;
  std::string TrustID;
  std::string SecretsStorageID;
  Time CreatedAt{};
  std::vector<std::shared_ptr<UpstreamRegion>> UpstreamRegions;

  // The storage-provider key of the endpoint.
  std::string ProviderName() const;
  // True when the provider is "unknown": its regions are the user's own.
  bool TopologyUserDefined() const;
  // Upstream region name -> name of its simple virtual region (the last one
  // in its list wins; regions without one are left out).
  std::map<std::string, std::string> RegionsMap() const;
  bool HasProtocol(std::initializer_list<std::string_view> protocols) const;
  // nil or the first rule broken; with full set every upstream region must
  // also have valid virtual regions and exactly one simple one.
  Error Validate(bool full) const;
  // A copy of the upstream region whose catalogue entry is the provider's
  // default, else of the first one.
  Result<UpstreamRegion> DefaultUpstreamRegion() const;
  // The simple virtual region of DefaultUpstreamRegion (the shared record).
  Result<std::shared_ptr<VirtualRegion>> DefaultVirtualRegion() const;
};

// A new backend: regions maps each upstream region name to the name of its
// simple virtual region; a catalogued provider's other region codes are
// added, named by their code twice. SecretsStorageID is "default".
Backend NewBackend(std::string name, std::string endpoint, std::string protocol,
                   const std::map<std::string, std::string>& regions);

}  // namespace vorerero::conf
