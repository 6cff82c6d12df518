// Deletes every object (or every version) of a virtual bucket, page by
// page, for the web console's empty-bucket call.
#pragma once

#include <functional>
#include <memory>

#include "cmd/bridge/router/backend_base.h"
#include "cmd/middleware_layer.h"
#include "cmd/s3api/handlers.h"
#include "pkg/conf/virtual_bucket.h"

namespace vorerero::cmd {

// The most deletes of one page that run at the same time.
inline constexpr int64_t emptyBucketParallelDeletes = 50;
// The objects of one listed page.
inline constexpr int64_t emptyBucketPageSize = 1000;

// Which listed objects a pass deletes: true deletes it, false leaves it,
// an error stops the pass before that page's deletes. Called on the
// caller's thread, in listing order.
using emptyBucketSelect = std::function<Result<bool>(const ObjectInfo&)>;

// With versions every version and delete marker is deleted, otherwise
// every object a plain listing gives. Listing and deleting go through the
// registry over router (a router of the bucket's region). Stops at the
// first listing error, when ctx ends while waiting for a delete slot, and
// after a page in which a delete failed (with the failure recorded last);
// what was deleted stays deleted. With select, only what it picks, and
// each only while it still is as listed (its ETag and time): one written
// over before its delete is left, and is no failure.
Error emptyBucket(const Context& ctx, const s3Services& s, const std::shared_ptr<bridge::router::BackendRouter>& router,
                  const conf::VirtualBucket& vb, bool versions, const emptyBucketSelect& select = {});

// The layers emptyBucket lists and deletes through: the registry over
// router.
std::function<Result<std::shared_ptr<MiddlewareLayer>>()> registryOverRouter(
    const s3Services& s, std::shared_ptr<bridge::router::BackendRouter> router);

// The loop of emptyBucket over layers that newLayer makes: one to list
// with, and one for each delete.
Error emptyBucketWith(const Context& ctx, const std::function<Result<std::shared_ptr<MiddlewareLayer>>()>& newLayer,
                      const conf::VirtualBucket& vb, bool versions, const emptyBucketSelect& select = {});

}  // namespace vorerero::cmd
