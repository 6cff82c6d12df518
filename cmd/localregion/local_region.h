// A filesystem backend over one directory, its simple virtual region (the
// default region) and one bucket in it, for a deployment on one machine.
#pragma once

#include <string>

#include "cmd/bridge/bridge_config.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/secrets/storage/secrets.h"

namespace vorerero::localregion {

struct LocalRegion {
  std::string root;    // absolute directory of the filesystem store
  std::string region;  // the virtual region's name, also its upstream region's
  std::string bucket;
};

// Makes what is missing of want; what exists already is kept, so a second
// call changes nothing. The backend is named "local". Needs the facade
// installed as the process's bridge (the bucket is made through its router)
// and secrets, the default secrets storage, for the backend's credentials.
Error ensureLocalRegion(const Context& ctx, bridge::bridgeConfig& facade, secrets::SecretsStorage& secrets,
                        const LocalRegion& want);

}  // namespace vorerero::localregion
