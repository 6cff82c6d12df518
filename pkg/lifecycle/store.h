// A bucket's lifecycle configuration as the configuration facade stores it,
// one row of lifecycle_policies per virtual bucket, and the buckets whose
// configuration enables an action (for the abort task).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/lifecycle/config.h"
#include "pkg/pdb/db.h"

namespace vorerero::lifecycle {

// "lifecycle configuration not found"
extern const Error ErrNoLifecycle;
// "no bucket id"
extern const Error ErrNoBucketID;

// A lifecycle action; actions start at 1.
using Action = int;
inline constexpr Action ActionAbortIncompleteMultipartUpload = 1;
// Bit set of enabled actions.
using ActionMask = uint32_t;
// 1 << (action - 1); 0 for an action outside 1..32.
ActionMask MaskOf(Action a);
// The actions a stored configuration enables: abort when a rule has one
// and the Status "Enabled".
ActionMask EnabledActions(const Config& c);

// Thread safety: any thread.
class Store {
 public:
  virtual ~Store() = default;
  // ErrNoLifecycle when the bucket has none.
  virtual Result<Config> GetBucketLifecycleConfiguration(const Context& ctx, const UUID& bucket) = 0;
  // Replaces the bucket's row; c is one that ParseConfig accepted.
  virtual Error SetBucketLifecycleConfiguration(const Context& ctx, const UUID& bucket, const Config& c) = 0;
  // Removing what is not there succeeds.
  virtual Error DeleteBucketLifecycleConfiguration(const Context& ctx, const UUID& bucket) = 0;
  // The active buckets whose configuration enables a; in no order.
  virtual Result<std::vector<UUID>> GetBucketsByLifecycleAction(const Context& ctx, Action a) = 0;
};

// The store on the table lifecycle_policies of db.
std::shared_ptr<Store> NewPostgresStore(pdb::DB db);

}  // namespace vorerero::lifecycle
