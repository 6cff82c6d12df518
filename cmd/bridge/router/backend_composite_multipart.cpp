// Multipart uploads of the composite router: one upstream upload per
// upstream, every part coded with the coder fixed when the upload starts.
#include <chrono>
#include <set>

#include "cmd/bridge/router/backend_composite.h"
#include "cmd/bridge/router/composite_fanout.h"
#include "cmd/bridge/router/composite_internal.h"
#include "cmd/bridge/router/metrics_hooks.h"
#include "tarnel/pkg/plugins/kolvi_plugin.h"

namespace vorerero::bridge::router {

using composite::collectRule;
using composite::fanOut;
using composite::report;
using steadyClock = std::chrono::steady_clock;

namespace {

// CompleteMultipartUpload gives this when its options bring no segment instance. That call reports
// the shard layout through the instance, so without one the result would have nowhere to go.
const Error errNoActiveSegment = errors::New("no active segment instance for the object");

// Made inside the per-upstream tasks of part upload, completion and abort. checkUploadID accepts
// an id that lacks an upstream upload id for a region, so each of those tasks has to look for its
// own entry.
Error noUpstreamUploadID(const std::string& key) {
  return errors::Errorf("no upstream upload ID exists for region {}", key);
}

// The region keys of the router's upstreams, in upstream order.
Result<std::vector<std::string>> regionKeys(const std::vector<upstreamInfo>& ups) {
  // Callers rely on keys[i] belonging to upstream_[i]: they use one i for both, and later file
  // ids, ETags and shard indexes under the key. One key that cannot be made fails the whole list.
  std::vector<std::string> keys;
  keys.reserve(ups.size());
  for (const upstreamInfo& u : ups) {
    VORERERO_TRY(std::string key, composite::regionKey(u));
    keys.push_back(std::move(key));
  }
  return keys;
}

// An upload id comes back from the caller's store: it may name only this
// region's upstreams, each with its own shard index among those the coder
// stores, before any index is used.
Error checkUploadID(const multipartUploadID& id, const std::vector<std::string>& keys) {
  const std::set<std::string> known(keys.begin(), keys.end());
  for (const auto& [key, _] : id.UpstreamUploadIDs) {
    if (!known.contains(key)) return errors::Errorf("upload id names region {} outside the region", key);
  }
  // A coder that discards its data shards stores nothing below index K, so the accepted range
  // moves up by K. With K = 2 and three regions it is 2 to 4 when data shards are discarded, and 0
  // to 2 otherwise.
  const int64_t first = id.TarnelConfig.DiscardDataShards ? id.TarnelConfig.K : 0;
  const int64_t last = first + static_cast<int64_t>(keys.size());
  // Two regions sharing an index would both be sent to the same shard stream, so a repeated index
  // is refused like one out of range.
  std::set<int> seen;
  for (const auto& [key, index] : id.ShardIndexes) {
    if (!known.contains(key)) return errors::Errorf("upload id names region {} outside the region", key);
    if (index < first || index >= last || !seen.insert(index).second) {
      return errors::Errorf("upload id gives region {} the invalid shard index {}", key, index);
    }
  }
  // With this loop every region has an index, and the loop above made the indexes distinct and
  // kept them in a range as wide as the region list. Callers may therefore subtract first and use
  // the result as a subscript, and ShardIndexes.at(key) finds its entry.
  for (const std::string& key : keys) {
    if (!id.ShardIndexes.contains(key)) return errors::Errorf("upload id has no shard index for region {}", key);
  }
  return {};
}

// The coder rebuilt from an upload id must store the shards its record
// names: else every index there would point at another shard.
Error checkUploadCoder(const multipartUploadID& id, const tarnel::Coder& coder) {
  if (coder.K() != id.TarnelConfig.K || coder.DiscardDataShards() != id.TarnelConfig.DiscardDataShards) {
    return errors::New("upload id's coder does not match its configuration");
  }
  return {};
}

// Upstream objects or uploads that a failed call must take back. A task
// that finishes after the call gave up takes back its own.
struct takeBack {
  using undoFn = std::function<void()>;

  // Keeps undo for the call, or runs it when the call already failed.
  void add(undoFn undo) {
    // The flag is tested under the same lock under which fail() sets it. A step is thus either in
    // the list before fail() takes the list, or sees the flag and runs here. The lock is dropped
    // before undo(), which may be a slow upstream call that would hold up the other tasks.
    std::unique_lock lock(mu);
    if (failed) {
      lock.unlock();
      undo();
      return;
    }
    undos.push_back(std::move(undo));
  }
  // The call failed: runs every step kept so far, and later ones as they come.
  void fail() {
    // Swapping the list out lets the steps run without the lock, and makes a second fail() find
    // nothing left from the first, so no kept step runs twice.
    std::vector<undoFn> now;
    {
      std::lock_guard lock(mu);
      failed = true;
      now.swap(undos);
    }
    for (undoFn& u : now) u();
  }

  std::mutex mu;  // guards failed and undos
  bool failed = false;
  std::vector<undoFn> undos;
};

}  // namespace

// Chooses the coder, gives every region a shard index, starts the upstream uploads in parallel and
// packs all of it into the returned id. The later multipart calls decode that text to learn the
// configuration, the indexes and the upstream ids, so whatever they need of this upload has to be
// in it before encodeUploadID.
Result<std::string> compositeBackendRouter::NewMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                               const std::string& object,
                                                               const cmd::ObjectOptions& opts) {
  VORERERO_TRY(composite::coderParams params, composite::chooseCoder(*vregion_));
  multipartUploadID id;
  id.TarnelConfig = params.stored;
  // The coder is built here only to obtain its metadata. Parts rebuild their coder from that
  // metadata instead of choosing one by their own size, so parts of different lengths are still
  // coded alike. With a size below one no metadata is written.
  if (opts.CoderDataSize >= 1) {
    VORERERO_TRY(tarnel::Coder coder,
                 tarnel::NewCoderWithSize(tarnel::plugins::KolviPlugin(params.k, params.m, params.profile),
                                          opts.CoderDataSize, params.discard));
    VORERERO_TRY(id.TarnelConfig.Coder, coder.Metadata());
    id.hasCoder = true;
  }
  VORERERO_TRY(std::vector<std::string> keys, regionKeys(upstream_));
  // Upstream i is given index first + i. If first is 2, three upstreams get 2, 3 and 4. The index
  // is stored under the region key, so it stays with its region even if the upstream order differs
  // at a later call.
  const int64_t first = composite::firstStoredIndex(params);
  for (size_t i = 0; i < keys.size(); ++i) id.ShardIndexes[keys[i]] = static_cast<int>(first + static_cast<int64_t>(i));

  // Held by shared_ptr and captured by value in each task, because a task can still be running
  // after this function has returned on the first failure. References to the function's locals
  // would dangle then.
  struct call {
    composite::callArgs a;
    takeBack started;
  };
  auto c = std::make_shared<call>();
  c->a = args(ctx, vb, object, opts);
  auto ids =
      fanOut<std::string>(ctx, upstream_.size(), collectRule::firstFailure, [c](size_t i) -> report<std::string> {
        const upstreamInfo& u = c->a.ups[i];
        auto bucket = upstreamBucketName(c->a.vb, *c->a.vregion, u);
        if (!bucket) return {.index = i, .err = bucket.error()};
        auto upload = u.client->NewMultipartUpload(c->a.ctx, *bucket, c->a.object, c->a.opts);
        if (!upload) return {.index = i, .err = upload.error()};
        // Nobody learns this id when the upload as a whole fails.
        c->started.add([client = u.client, b = *bucket, object = c->a.object, uploadID = *upload] {
          (void)client->AbortMultipartUpload(Context::Background(), b, object, uploadID, {});
        });
        return {.index = i, .err = {}, .value = *upload};
      });
  // Aborts the uploads registered so far. Tasks still in flight find the flag set when they
  // register and abort their own upload at once. Both use the background context, so a cancelled
  // request does not stop the cleanup.
  if (!ids) {
    c->started.fail();
    return Unexpected(ids.error());
  }
  for (size_t i = 0; i < keys.size(); ++i) id.UpstreamUploadIDs[keys[i]] = (*ids)[i];
  Result<std::string> text = encodeUploadID(id);
  if (!text) c->started.fail();  // nobody could name these uploads either
  return text;
}

// Codes one part with the upload's own coder and sends each region the shard its index names. The
// ETags that come back are packed into one part ETag, which CompleteMultipartUpload later takes
// apart again per region.
Result<cmd::PartInfo> compositeBackendRouter::PutObjectPart(const Context& ctx, const conf::VirtualBucket& vb,
                                                            const std::string& object, const std::string& uploadID,
                                                            int64_t partID, cmd::PutObjReader& data,
                                                            const cmd::ObjectOptions& opts) {
  VORERERO_TRY(multipartUploadID id, decodeUploadID(uploadID));
  VORERERO_TRY(std::vector<std::string> keys, regionKeys(upstream_));
  if (Error err = checkUploadID(id, keys)) return Unexpected(err);
  // Encoder and upstream calls run under this derived context, so cancelling it stops them without
  // touching the caller's context.
  auto [dctx, cancel] = Context::WithCancel(ctx);
  ScopeGuard cancelOnReturn([cancel = cancel] { cancel(); });
  const int64_t size = data.Size();
  std::string dispersal = "none";
  std::optional<tarnel::Coder> coder;
  // An empty part needs no coder, so it also works with an id that holds no coder metadata;
  // encodeShards then supplies empty streams. A negative size skips this block too and is refused
  // by encodeShards.
  if (size >= 1) {
    VORERERO_TRY(tarnel::Coder c, tarnel::NewCoderFromMetadata(id.TarnelConfig.Coder));
    if (Error err = checkUploadCoder(id, c)) return Unexpected(err);
    // With K = 1 a single shard is enough to rebuild the data, so the transfer is counted as
    // replication. An empty part keeps the label "none".
    dispersal = c.K() == 1 ? "replication" : "kolvi";
    coder = std::move(c);
  }
  const int64_t first = id.TarnelConfig.DiscardDataShards ? id.TarnelConfig.K : 0;
  const size_t n = upstream_.size();
  VORERERO_TRY(composite::encoded enc, composite::encodeShards(dctx, std::move(coder), data, size, n, first));

  // Upstream i uploads the shard of the index its upload was given.
  std::vector<size_t> position(n);
  // Streams come in coder order, upstreams in configuration order, and this table joins the two.
  // With first = 2, an upstream holding index 4 reads position 2. If regions A and B got indexes 0
  // and 1 but are now listed as B, A, the positions are 1 and 0.
  for (size_t i = 0; i < n; ++i) position[i] = static_cast<size_t>(id.ShardIndexes[keys[i]] - first);
  struct call {
    composite::callArgs a;
    int64_t partID = 0;
    multipartUploadID id;
    std::vector<std::string> keys;
    std::vector<size_t> position;
    std::string dispersal;
    std::vector<int64_t> sizes;
    std::shared_ptr<composite::shardStreams> shards;
  };
  // The tasks get copies, plus shared ownership of the streams, since they may go on after this
  // call has returned.
  auto c = std::make_shared<call>(call{.a = args(dctx, vb, object, opts),
                                       .partID = partID,
                                       .id = id,
                                       .keys = keys,
                                       .position = position,
                                       .dispersal = dispersal,
                                       .sizes = enc.sizes,
                                       .shards = enc.shards});
  auto etags = fanOut<std::string>(
      dctx, n, collectRule::firstFailure,
      [c](size_t i) -> report<std::string> {
        const upstreamInfo& u = c->a.ups[i];
        const size_t pos = c->position[i];
        auto upload = c->id.UpstreamUploadIDs.find(c->keys[i]);
        if (upload == c->id.UpstreamUploadIDs.end()) return {.index = i, .err = noUpstreamUploadID(c->keys[i])};
        auto bucket = upstreamBucketName(c->a.vb, *c->a.vregion, u);
        if (!bucket) return {.index = i, .err = bucket.error()};
        auto ur = composite::upstreamRegion(u);
        if (!ur) return {.index = i, .err = ur.error()};
        const auto start = steadyClock::now();
        auto part =
            composite::uploadShard<cmd::PartInfo>(*c->shards->streams[pos], c->sizes[pos], [&](cmd::PutObjReader& r) {
              return u.client->PutObjectPart(c->a.ctx, *bucket, c->a.object, upload->second, c->partID, r, c->a.opts);
            });
        if (!part) return {.index = i, .err = part.error()};
        // The amount is the size of this upstream's shard, not of the whole part. A failed upload
        // has already returned and is not counted.
        composite::countTransfer(u, ur->Name, c->dispersal, metrics::kObjectBytesSent,
                                 static_cast<double>(c->sizes[pos]));
        composite::countTransfer(u, ur->Name, c->dispersal, metrics::kInResponseTime, metrics::SecondsSince(start));
        return {.index = i, .err = {}, .value = part->ETag};
      },
      [c](size_t i) { c->shards->close(c->position[i]); });

  // As in PutObject: the caller's stream must outlive the encoder's reads.
  cancel();
  // An empty part has no encoder input, so there is nothing to wait for. The wait comes before the
  // error check so that failing calls also keep the caller's stream alive long enough.
  if (enc.input) enc.input->waitReleased();
  if (!etags) return Unexpected(etags.error());
  multipartETag etag;
  // Result i came from upstream i, so its ETag is filed under keys[i]. Completion looks it up by
  // region, independent of the upstream order at that time.
  for (size_t i = 0; i < n; ++i) etag.UpstreamETags[keys[i]] = (*etags)[i];
  VORERERO_TRY(std::string text, encodePartETag(etag));
  // Size and ActualSize are those of the caller's part. Shard sizes are worked out afresh from the
  // part sizes when the upload is completed.
  return cmd::PartInfo{.PartNumber = partID,
                       .LastModified = std::chrono::system_clock::now(),
                       .ETag = std::move(text),
                       .Size = data.Size(),
                       .ActualSize = data.ActualSize()};
}

// Completes every upstream upload and writes the resulting layout into the caller's active segment
// instance. The sizes are worked out before any upstream is asked to complete, so a coder or shard
// count that does not fit ends the call while the uploads are still open.
Result<cmd::ObjectInfo> compositeBackendRouter::CompleteMultipartUpload(
    const Context& ctx, const conf::VirtualBucket& vb, const std::string& object, const std::string& uploadID,
    const std::vector<cmd::CompletePart>& parts, const cmd::ObjectOptions& opts) {
  VORERERO_TRY(multipartUploadID id, decodeUploadID(uploadID));
  VORERERO_TRY(std::vector<std::string> keys, regionKeys(upstream_));
  if (Error err = checkUploadID(id, keys)) return Unexpected(err);
  if (!opts.ActiveSegment) return Unexpected(errNoActiveSegment);
  auto [dctx, cancel] = Context::WithCancel(ctx);
  ScopeGuard cancelOnReturn([cancel = cancel] { cancel(); });

  // A reference to the caller's own instance: region, configuration and blank shards are written
  // before the upstreams are called, and stay written if the call fails later.
  objectregistry::SegmentInstance& instance = *opts.ActiveSegment;
  instance.VirtualRegionID = vregion_->ID;
  const conf::Dispersal d = vregion_->DispersalMethod();
  if (d == conf::kDispersalErasure) {
    instance.Config.Dispersal = objectregistry::DispersalMethod::Kolvi;
  } else if (d == conf::kDispersalReplication) {
    instance.Config.Dispersal = objectregistry::DispersalMethod::Replication;
  } else {
    return Unexpected(errInvalidDispersalType);
  }
  // Taken from the upload id, because the parts were coded with that configuration. A later read
  // rebuilds its coder from what is recorded here.
  instance.Config.Tarnel = id.TarnelConfig;
  const size_t n = upstream_.size();
  instance.Shards.assign(n, objectregistry::SegmentShard{});

  // Each upstream's object is its shard of every part: the coder's shard
  // sizes of the parts, summed (the parts' data sizes only for copies).
  const int64_t first = id.TarnelConfig.DiscardDataShards ? id.TarnelConfig.K : 0;
  std::vector<int64_t> shardSize(n, 0);
  std::optional<tarnel::Coder> coder;
  for (const cmd::CompletePart& p : parts) {
    // UpstreamSize wins when it is set, and Size stands in when it is zero. Shard sizes follow
    // from the number of bytes that were given to the coder.
    const int64_t size = p.UpstreamSize != 0 ? p.UpstreamSize : p.Size;
    if (size < 1) continue;
    // Built on the first part that has data and reused for the rest, so an upload made only of
    // empty parts completes without coder metadata and with shard sizes of zero.
    if (!coder) {
      VORERERO_TRY(tarnel::Coder made, tarnel::NewCoderFromMetadata(id.TarnelConfig.Coder));
      if (Error err = checkUploadCoder(id, made)) return Unexpected(err);
      coder = std::move(made);
    }
    const std::vector<int64_t> sizes = coder->ShardSizes(size);
    // Keeps the sum below inside both vectors. If position 0 gets 100 bytes from one part and 40
    // from the next, shardSize[0] ends as 140.
    if (sizes.size() != n) return Unexpected(errInvalidNumberOfBackends);
    for (size_t i = 0; i < n; ++i) shardSize[i] += sizes[i];
  }

  struct call {
    composite::callArgs a;
    std::vector<cmd::CompletePart> parts;
    multipartUploadID id;
    std::vector<std::string> keys;
    std::vector<int64_t> shardSize;
    int64_t first = 0;
    std::string instanceID;
    std::string dispersal;
    takeBack completed;
  };
  auto c = std::make_shared<call>();
  c->a = args(dctx, vb, object, opts);
  c->parts = parts;
  c->id = id;
  c->keys = keys;
  c->shardSize = shardSize;
  c->first = first;
  c->instanceID = instance.ID;
  c->dispersal = objectregistry::String(instance.Config.Dispersal);

  auto shards = fanOut<objectregistry::SegmentShard>(
      dctx, n, collectRule::firstFailure, [c](size_t i) -> report<objectregistry::SegmentShard> {
        const upstreamInfo& u = c->a.ups[i];
        const std::string& key = c->keys[i];
        auto fail = [i](Error err) { return report<objectregistry::SegmentShard>{.index = i, .err = std::move(err)}; };
        auto upload = c->id.UpstreamUploadIDs.find(key);
        if (upload == c->id.UpstreamUploadIDs.end()) return fail(noUpstreamUploadID(key));
        auto bucket = upstreamBucketName(c->a.vb, *c->a.vregion, u);
        if (!bucket) return fail(bucket.error());
        auto ur = composite::upstreamRegion(u);
        if (!ur) return fail(ur.error());
        // Every upstream knows a part by its own ETag, so the caller's list is translated for this
        // region. A part with no ETag for the region fails the task before the upstream is asked
        // to complete, as the object would lack that part.
        std::vector<cmd::CompletePart> upstreamParts;
        upstreamParts.reserve(c->parts.size());
        for (const cmd::CompletePart& p : c->parts) {
          auto etag = decodePartETag(p.ETag);
          if (!etag) return fail(etag.error());
          auto it = etag->UpstreamETags.find(key);
          if (it == etag->UpstreamETags.end()) {
            return fail(errors::Errorf("missing part {} for region {}", p.PartNumber, key));
          }
          upstreamParts.push_back({.PartNumber = p.PartNumber, .ETag = it->second, .Size = 0, .UpstreamSize = 0});
        }
        const std::string shardID = UUID::NewRandom().String();
        auto done =
            u.client->CompleteMultipartUpload(c->a.ctx, *bucket, c->a.object, upload->second, upstreamParts, c->a.opts);
        if (!done) return fail(done.error());
        // Completed upstream, so no retry can complete it again: a failed
        // completion leaves no unrecorded object behind.
        c->completed.add([client = u.client, b = *bucket, object = c->a.object] {
          (void)client->DeleteObject(Context::Background(), b, object, {});
        });
        composite::countTransfer(u, ur->Name, c->dispersal, metrics::kObjectsSent, 1);
        // shardSize is ordered by shard position, not by upstream, hence the subtraction: index 4
        // with first = 2 reads shardSize[2]. checkUploadID has made sure that the key exists and
        // the subscript is in range.
        return {.index = i,
                .err = {},
                .value = {.ID = shardID,
                          .SegmentInstanceID = c->instanceID,
                          .UpstreamRegionID = ur->ID,
                          .ShardIndex = c->id.ShardIndexes.at(key),
                          .Size = c->shardSize[static_cast<size_t>(c->id.ShardIndexes.at(key) - c->first)],
                          .Digest = "",
                          .BackendBucket = *bucket,
                          .BackendKey = c->a.object}};
      });
  // One failed region fails the whole completion: objects already completed elsewhere are deleted,
  // and those completed later delete themselves on registering.
  if (!shards) {
    c->completed.fail();
    return Unexpected(shards.error());
  }
  instance.Shards = std::move(*shards);
  // The caller may still fail after this success, for instance when recording the segment. The
  // rollback then deletes the completed objects through the same list; delete errors are dropped,
  // so it reports none.
  if (opts.Rollbacks) {
    opts.Rollbacks->Add([c]() -> Error {
      c->completed.fail();
      return {};
    });
  }
  return cmd::ObjectInfo{};
}

// Aborts the upstream upload of every region in parallel. No coder is rebuilt, since no shard data
// is handled. The call fails if one region has no upstream upload id or its abort fails, even
// though other regions may already have been aborted.
Error compositeBackendRouter::AbortMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                   const std::string& object, const std::string& uploadID,
                                                   const std::vector<cmd::CompletePart>& parts) {
  VORERERO_TRY(multipartUploadID id, decodeUploadID(uploadID));
  VORERERO_TRY(std::vector<std::string> keys, regionKeys(upstream_));
  if (Error err = checkUploadID(id, keys)) return err;
  struct call {
    composite::callArgs a;
    std::vector<cmd::CompletePart> parts;
    multipartUploadID id;
    std::vector<std::string> keys;
  };
  auto c = std::make_shared<call>(call{.a = args(ctx, vb, object, {}), .parts = parts, .id = id, .keys = keys});
  auto done = fanOut<bool>(ctx, upstream_.size(), collectRule::firstFailure, [c](size_t i) -> report<bool> {
    auto upload = c->id.UpstreamUploadIDs.find(c->keys[i]);
    if (upload == c->id.UpstreamUploadIDs.end()) return {.index = i, .err = noUpstreamUploadID(c->keys[i])};
    auto bucket = upstreamBucketName(c->a.vb, *c->a.vregion, c->a.ups[i]);
    if (!bucket) return {.index = i, .err = bucket.error()};
    return {.index = i,
            .err = c->a.ups[i].client->AbortMultipartUpload(c->a.ctx, *bucket, c->a.object, upload->second, c->parts),
            .value = true};
  });
  return done ? Error() : done.error();
}

}  // namespace vorerero::bridge::router
