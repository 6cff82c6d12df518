/*
 * Empties a bucket by turns: list one page, delete its objects on detached threads, and wait for
 * all of them before listing the next. emptyBucket only binds the registry layers to
 * emptyBucketWith, which runs the loop. The loop and the threads of a page share one pageDeletes,
 * whose semaphore both caps the running deletes and marks the end of the page. Layers come from a
 * factory, so each delete thread asks for its own.
 */
#include "cmd/s3api/empty_bucket.h"

#include <mutex>
#include <thread>

#include "cmd/object_options.h"
#include "pkg/base/sync.h"
#include "pkg/middleware/registry_middleware.h"
#include "pkg/middleware/router_layer.h"
#include "pkg/objectregistry/errors.h"

namespace vorerero::cmd {

namespace {

struct listedPage {
  std::vector<ObjectInfo> objects;
  bool truncated = false;
  std::string nextVersionIDMarker;
};

// Brings both kinds of listing to one shape. A plain listing has no version marker, so that field
// stays empty.
Result<listedPage> listPage(const Context& ctx, MiddlewareLayer& layer, const conf::VirtualBucket& vb, bool versions,
                            const std::string& keyMarker, const std::string& versionIDMarker) {
  if (versions) {
    VORERERO_TRY(ListObjectVersionsInfo page,
                 layer.ListObjectVersions(ctx, vb, "", keyMarker, versionIDMarker, "", emptyBucketPageSize));
    return listedPage{std::move(page.Objects), page.IsTruncated, std::move(page.NextVersionIDMarker)};
  }
  VORERERO_TRY(ListObjectsInfo page, layer.ListObjects(ctx, vb, "", keyMarker, "", emptyBucketPageSize));
  return listedPage{std::move(page.Objects), page.IsTruncated, {}};
}

// What the deletes of one page share; it outlives a caller whose context
// ended while deletes were still running.
struct pageDeletes {
  Semaphore slots{emptyBucketParallelDeletes};
  std::mutex mu;  // guards err
  Error err;
};

}  // namespace

Error emptyBucketWith(const Context& ctx, const std::function<Result<std::shared_ptr<MiddlewareLayer>>()>& newLayer,
                      const conf::VirtualBucket& vb, bool versions, const emptyBucketSelect& select) {
  VORERERO_TRY(std::shared_ptr<MiddlewareLayer> lister, newLayer());
  std::string keyMarker, versionIDMarker;
  while (true) {
    VORERERO_TRY(listedPage page, listPage(ctx, *lister, vb, versions, keyMarker, versionIDMarker));
    if (page.truncated && !page.objects.empty()) {
      // The marker is the last name listed, not the last one picked, so a page from which select
      // takes nothing still moves the listing on.
      keyMarker = page.objects.back().Name;
      if (versions) versionIDMarker = page.nextVersionIDMarker;
    }
    // The whole page is judged before its first delete starts, so an error from select leaves the
    // page untouched. The pointers stay valid because page is not changed until the iteration
    // ends.
    std::vector<const ObjectInfo*> picked;
    for (const ObjectInfo& o : page.objects) {
      if (!select) {
        picked.push_back(&o);
        continue;
      }
      VORERERO_TRY(bool take, select(o));
      if (take) picked.push_back(&o);
    }
    auto deletes = std::make_shared<pageDeletes>();
    for (const ObjectInfo* po : picked) {
      const ObjectInfo& o = *po;
      VORERERO_RETURN_IF_ERROR(deletes->slots.Acquire(ctx));
      ObjectOptions opts{.VersionID = o.VersionID};
      // A picked object goes only as it was listed: one written over since
      // was never picked, and is left.
      if (select) opts.Condition = stillHolds(o);
      // The thread holds copies of all it uses, since page and the caller's arguments may be gone
      // before it ends.
      std::thread([ctx, deletes, newLayer, vb, name = o.Name, opts = std::move(opts)] {
        Error err;
        if (auto layer = newLayer(); !layer) {
          err = layer.error();
        } else if (auto deleted = (*layer)->DeleteObject(ctx, vb, name, opts);
                   !deleted && !errors::Is(deleted.error(), objectregistry::ErrPreconditionFailed)) {
          err = deleted.error();
        }
        if (err) {
          std::lock_guard lock(deletes->mu);
          deletes->err = err;
        }
        // Released only after the error is stored, so a loop that has taken all 50 units back sees
        // every failure of the page.
        deletes->slots.Release();
      }).detach();
    }
    // Every unit back means every delete of the page has finished.
    VORERERO_RETURN_IF_ERROR(deletes->slots.Acquire(ctx, emptyBucketParallelDeletes));
    {
      std::lock_guard lock(deletes->mu);
      if (deletes->err) return deletes->err;
    }
    // A truncated page without objects gives no marker: stop rather than
    // list the same page again.
    if (!page.truncated || page.objects.empty()) return {};
  }
}

std::function<Result<std::shared_ptr<MiddlewareLayer>>()> registryOverRouter(
    const s3Services& s, std::shared_ptr<bridge::router::BackendRouter> router) {
  // Copies: deletes may outlive the caller when its context ends.
  return [s, router = std::move(router)]() -> Result<std::shared_ptr<MiddlewareLayer>> {
    // The registry is asked for at each call, not once. Without one the call fails: for the lister
    // that ends the pass at once, for a delete it counts as that delete's failure.
    std::shared_ptr<objectregistry::PgRegistry> reg = s.registry ? s.registry() : nullptr;
    if (!reg) return Unexpected(errors::New("registry not initialized"));
    return std::shared_ptr<MiddlewareLayer>(
        std::make_shared<middleware::registryMiddleware>(middleware::NewRouterLayer(router), *reg, s.bridge));
  };
}

Error emptyBucket(const Context& ctx, const s3Services& s, const std::shared_ptr<bridge::router::BackendRouter>& router,
                  const conf::VirtualBucket& vb, bool versions, const emptyBucketSelect& select) {
  return emptyBucketWith(ctx, registryOverRouter(s, router), vb, versions, select);
}

}  // namespace vorerero::cmd
