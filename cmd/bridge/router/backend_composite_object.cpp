// Object write, read and delete of the composite router.
#include <chrono>
#include <set>

#include "cmd/bridge/router/backend_composite.h"
#include "cmd/bridge/router/composite_fanout.h"
#include "cmd/bridge/router/composite_internal.h"
#include "cmd/bridge/router/metrics_hooks.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/httprange.h"
#include "pkg/base/sync.h"
#include "pkg/hash/reader.h"
#include "tarnel/pkg/plugins/kolvi_plugin.h"

namespace vorerero::bridge::router {

using composite::collectRule;
using composite::fanOut;
using composite::report;
using steadyClock = std::chrono::steady_clock;

namespace composite {

// The reader handed to the encoder in place of the caller's stream. It holds the state jointly
// with releasedInput, so it may outlive that object; after Close it answers reads with
// ErrClosedPipe and no longer touches the stream.
class releasedInput::guard final : public io::ReadCloser {
 public:
  explicit guard(std::shared_ptr<state> s) : s_(std::move(s)) {}
  // An encoder that drops the reader without closing it still releases the stream, so waitReleased
  // does not wait for ever.
  ~guard() override { (void)Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    io::Reader* src = nullptr;
    {
      // The pointer is fetched and the flag set in one locked step. Otherwise a Close in between
      // could let waitReleased return just before this Read uses the stream.
      std::lock_guard lock(s_->mu);
      if (!s_->src) return Unexpected(io::ErrClosedPipe);
      src = s_->src;
      s_->reading = true;
    }
    // Read without the lock, since a slow source would otherwise block Close. The reading flag
    // stands in for the lock meanwhile.
    Result<size_t> n = src->Read(buf);
    std::lock_guard lock(s_->mu);
    s_->reading = false;
    s_->cv.notify_all();
    return n;
  }

  // May come from another thread while a Read is under way; that Read is
  // the last to touch the stream.
  Error Close() override {
    std::lock_guard lock(s_->mu);
    s_->src = nullptr;
    s_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<state> s_;
};

// Must come before waitReleased, as setting src is what gives the wait something to wait for. Each
// reader made here shares the one state, so closing one closes them all; encodeShards takes a
// single one.
std::unique_ptr<io::ReadCloser> releasedInput::stream() {
  state_->src = src_;
  return std::make_unique<guard>(state_);
}

void releasedInput::waitReleased() {
  std::unique_lock lock(state_->mu);
  // Both conditions are needed: a null src stops new reads, but a read that began before Close
  // still uses the stream until it clears the flag.
  state_->cv.wait(lock, [&] { return state_->src == nullptr && !state_->reading; });
}

void countTransfer(const upstreamInfo& u, const std::string& region, const std::string& dispersal,
                   std::string_view counter, double amount) {
  metrics::AddProviderRegion(counter, u.provider, region, dispersal, amount);
}

}  // namespace composite

namespace {

const Error errNoActiveSegment = errors::New("no active segment instance for the object");
const Error errUnknownSize = errors::New("a composite region stores only data of known size");
// Counted for a shard read task that ended without reporting, so that the number of reports still
// reaches the number of upstreams.
const Error errShardReadFaulted = errors::New("the shard read ended in a fault");

}  // namespace

namespace composite {

// Takes a stream position, which for multipart parts can differ from the upstream's number.
// Positions out of range and missing streams are ignored, and a close error is dropped.
void shardStreams::close(size_t i) const {
  if (i < streams.size() && streams[i]) (void)streams[i]->Close();
}

// Turns the data into one stream per upstream. Streams, sizes and indexes in the result run in
// parallel: entry i of each describes the same shard. The caller's data must stay alive until
// input->waitReleased() returns, because the encoder may read it after this function is done.
Result<encoded> encodeShards(const Context& ctx, std::optional<tarnel::Coder> coder, io::Reader& data, int64_t size,
                             size_t n, int64_t first) {
  // An unknown size would pass for an empty write and store nothing.
  if (size < 0) return Unexpected(errUnknownSize);
  encoded e;
  // Empty data still gives each upstream an object and an index, just with no bytes: first = 2 and
  // n = 3 yield three empty streams with indexes 2, 3 and 4. input stays unset here, which is why
  // callers test it before waiting.
  if (size < 1 || !coder) {
    for (size_t i = 0; i < n; ++i) {
      e.shards->streams.push_back(std::make_shared<composite::emptyStream>());
      e.sizes.push_back(0);
      e.indexes.push_back(first + static_cast<int64_t>(i));
    }
    return e;
  }
  e.sizes = coder->ShardSizes(size);
  // Checked before anything is read: a shard without an upstream would
  // hold the encoder back.
  if (e.sizes.size() != n) return Unexpected(errInvalidNumberOfBackends);
  // The wrapper is kept in the result while the encoder gets only its stream, so the caller can
  // later learn when the encoder has let go of data.
  e.input = std::make_unique<releasedInput>(data);
  std::vector<tarnel::Shard> shards = coder->Encode(ctx, e.input->stream());
  for (tarnel::Shard& s : shards) {
    e.indexes.push_back(s.Index);
    e.shards->streams.push_back(std::move(s.Reader));
  }
  e.coder = std::move(coder);
  return e;
}

}  // namespace composite

// Codes the object and stores shard i on upstream i, then describes the result in the caller's
// active segment instance. Configuration is written before the upload, the real shard records only
// once the fan-out has succeeded.
Result<cmd::ObjectInfo> compositeBackendRouter::PutObject(const Context& ctx, const conf::VirtualBucket& vb,
                                                          const std::string& object, cmd::PutObjReader& data,
                                                          const cmd::ObjectOptions& opts) {
  auto [dctx, cancel] = Context::WithCancel(ctx);
  ScopeGuard cancelOnReturn([cancel = cancel] { cancel(); });
  if (!opts.ActiveSegment) return Unexpected(errNoActiveSegment);
  std::shared_ptr<objectregistry::SegmentInstance> instance = opts.ActiveSegment;
  instance->VirtualRegionID = vregion_->ID;
  VORERERO_TRY(composite::coderParams params, composite::chooseCoder(*vregion_));
  const int64_t size = data.Size();

  std::optional<tarnel::Coder> coder;
  objectregistry::TarnelConfig stored = params.stored;
  // The coder is built for this object's size and its metadata goes into the instance, from which
  // GetObjectNInfo rebuilds it. Empty objects have no coder, and a negative size is left for
  // encodeShards to refuse.
  if (size >= 1) {
    VORERERO_TRY(tarnel::Coder c,
                 tarnel::NewCoderWithSize(tarnel::plugins::KolviPlugin(params.k, params.m, params.profile), size,
                                          params.discard));
    VORERERO_TRY(stored.Coder, c.Metadata());
    coder = std::move(c);
  }
  instance->Config.Dispersal = params.dispersal;
  instance->Config.Tarnel = stored;
  const std::string dispersal = objectregistry::String(params.dispersal);

  const size_t n = upstream_.size();
  VORERERO_TRY(composite::encoded enc,
               composite::encodeShards(dctx, std::move(coder), data, size, n, composite::firstStoredIndex(params)));
  // One blank record per upstream holds the place until the upload succeeds. After a failed
  // fan-out the instance keeps these blanks.
  instance->Shards.assign(n, objectregistry::SegmentShard{});

  struct call {
    composite::callArgs a;
    std::string instanceID;
    std::string dispersal;
    std::vector<int64_t> sizes, indexes;
    std::shared_ptr<composite::shardStreams> shards;
  };
  // Tasks work on copies and on shared ownership of the streams, so they need neither this
  // function's locals nor the caller's instance.
  auto c = std::make_shared<call>(call{.a = args(dctx, vb, object, opts),
                                       .instanceID = instance->ID,
                                       .dispersal = dispersal,
                                       .sizes = enc.sizes,
                                       .indexes = enc.indexes,
                                       .shards = enc.shards});

  auto stored_shards = fanOut<objectregistry::SegmentShard>(
      dctx, n, collectRule::allReports,
      [c](size_t i) -> report<objectregistry::SegmentShard> {
        const upstreamInfo& u = c->a.ups[i];
        auto fail = [i](Error err) { return report<objectregistry::SegmentShard>{.index = i, .err = std::move(err)}; };
        auto bucket = upstreamBucketName(c->a.vb, *c->a.vregion, u);
        if (!bucket) return fail(bucket.error());
        auto ur = composite::upstreamRegion(u);
        if (!ur) return fail(ur.error());
        // Records the bucket and key used for the upload below. Reads and deletes take the
        // location from this record instead of working it out again, so the two must agree.
        const objectregistry::SegmentShard shard{.ID = UUID::NewRandom().String(),
                                                 .SegmentInstanceID = c->instanceID,
                                                 .UpstreamRegionID = ur->ID,
                                                 .ShardIndex = static_cast<int>(c->indexes[i]),
                                                 .Size = c->sizes[i],
                                                 .Digest = "",
                                                 .BackendBucket = *bucket,
                                                 .BackendKey = c->a.object};
        const auto start = steadyClock::now();
        auto put = composite::uploadShard<cmd::ObjectInfo>(
            *c->shards->streams[i], c->sizes[i],
            [&](cmd::PutObjReader& r) { return u.client->PutObject(c->a.ctx, *bucket, c->a.object, r, c->a.opts); });
        if (!put) return fail(put.error());
        // Registered as soon as this shard is stored, so the caller can remove it even when
        // another upstream fails. The background context lets the delete run after the request was
        // cancelled, and a failed delete is reported to the rollback.
        if (c->a.opts.Rollbacks) {
          c->a.opts.Rollbacks->Add([client = u.client, b = *bucket, key = c->a.object]() -> Error {
            auto gone = client->DeleteObject(Context::Background(), b, key, {});
            return gone ? Error() : gone.error();
          });
        }
        composite::countTransfer(u, ur->Name, c->dispersal, metrics::kObjectBytesSent,
                                 static_cast<double>(c->sizes[i]));
        composite::countTransfer(u, ur->Name, c->dispersal, metrics::kObjectsSent, 1);
        composite::countTransfer(u, ur->Name, c->dispersal, metrics::kInResponseTime, metrics::SecondsSince(start));
        return {.index = i, .err = {}, .value = shard};
      },
      [shards = enc.shards](size_t i) { shards->close(i); });

  // The encoder may still read the caller's stream (a cancelled call): it
  // stops with the context, and the stream must outlive its last read.
  cancel();
  // Placed before the error check so that a failed upload also waits for the encoder. For an empty
  // object there is no input and no wait.
  if (enc.input) enc.input->waitReleased();
  if (!stored_shards) return Unexpected(stored_shards.error());
  instance->Shards = std::move(*stored_shards);
  return cmd::ObjectInfo{};
}

namespace {

// The shard a read of upstream i uses, or none. A copy: the read's tasks
// outlive the call, and the caller may change its instance meanwhile.
struct shardPick {
  std::optional<objectregistry::SegmentShard> shard;
};

// For each upstream the first shard record on its upstream region; a record
// whose index the coder does not store, or whose index an earlier upstream
// took, is passed over (the registry's records come from outside the call).
std::vector<shardPick> pickShards(const std::vector<upstreamInfo>& ups, const objectregistry::SegmentInstance& inst,
                                  int64_t first, int64_t count) {
  // picks[i] belongs to ups[i]. An upstream whose region cannot be resolved, or which has no
  // usable record, keeps an empty pick, and its read task later reports that as a failure.
  std::vector<shardPick> picks(ups.size());
  std::set<int> taken;
  for (size_t i = 0; i < ups.size(); ++i) {
    auto ur = composite::upstreamRegion(ups[i]);
    if (!ur) continue;
    for (const objectregistry::SegmentShard& s : inst.Shards) {
      if (s.UpstreamRegionID != ur->ID) continue;
      // The range is tested first, so an index out of range is not marked as taken. With first = 2
      // and count = 3 the indexes 2, 3 and 4 pass. The range also makes ShardIndex - first a valid
      // subscript into the shard ranges.
      if (s.ShardIndex >= first && s.ShardIndex < first + count && taken.insert(s.ShardIndex).second) {
        picks[i].shard = s;
      }
      // Reached for a rejected record too: no later record of the same region is tried in its
      // place.
      break;
    }
  }
  return picks;
}

// Rebuilds the coder from the metadata stored with the segment, not from the region's present
// settings, so old segments stay readable after a change of settings. Other dispersal methods are
// refused before the coder is made.
Result<tarnel::Coder> newTarnelCoder(objectregistry::DispersalMethod d,
                                     const std::optional<objectregistry::TarnelConfig>& t) {
  if (d != objectregistry::DispersalMethod::Replication && d != objectregistry::DispersalMethod::Kolvi) {
    return Unexpected(errors::Errorf("invalid dispersal type, type={}", objectregistry::String(d)));
  }
  return tarnel::NewCoderFromMetadata(t ? t->Coder : std::string());
}

// Counts the shard reads that opened and those that could not.
struct openTally {
  // Guards the counters and last. GetObjectNInfo holds it while it checks whether enough shards
  // have opened.
  std::mutex mu;
  std::condition_variable cv;
  int64_t opened = 0;
  int64_t failed = 0;
  Error last;

  void add(const Error& err) {
    std::lock_guard lock(mu);
    if (err) {
      ++failed;
      last = err;
    } else {
      ++opened;
    }
    // Failures wake the waiter as well, because it also has to stop once every upstream has
    // reported.
    cv.notify_all();
  }
};

}  // namespace

// Opens the needed range of each shard in parallel, waits until K of them are open, and returns a
// reader that rebuilds the data as it is read. Opened shards pass to the coder through a channel,
// while the tally tells this call whether the read can succeed at all.
Result<std::unique_ptr<cmd::GetObjectReader>> compositeBackendRouter::GetObjectNInfo(
    const Context& ctx, const conf::VirtualBucket&, const std::string&, const cmd::HTTPRangeSpec* rs,
    const cmd::Header& h, cmd::LockType lockType, const cmd::ObjectOptions& opts) {
  if (!opts.ActiveSegment) return Unexpected(errNoActiveSegment);
  std::shared_ptr<const objectregistry::SegmentInstance> instance = opts.ActiveSegment;
  VORERERO_TRY(int64_t size, instance->ActualSize());
  // An empty object is answered without asking an upstream and without a coder, since PutObject
  // stores no coder metadata for it.
  if (size == 0) {
    auto empty = std::make_shared<composite::emptyStream>();
    return cmd::NewGetObjectReaderFromReader(empty, cmd::ObjectInfo{}, nullptr, {[] {}});
  }
  VORERERO_TRY(tarnel::Coder coder, newTarnelCoder(instance->Config.Dispersal, instance->Config.Tarnel));
  // A suffix range is the object's last bytes, all of them when it asks
  // for more; the coder takes only absolute ranges.
  VORERERO_TRY(cmd::HTTPRangeSpec::OffsetLength ol, cmd::GetOffsetLength(rs, size));
  const int64_t start = ol.Offset;
  // The end is exclusive. The last 10 bytes of a 100-byte object have offset 90 and length 10, so
  // start is 90 and end is 100.
  const int64_t end = ol.Offset + ol.Length;
  VORERERO_TRY(std::vector<tarnel::ShardRange> ranges, coder.ShardRanges(start, end));
  const int64_t first = composite::firstStoredIndex(coder);
  const auto count = static_cast<int64_t>(ranges.size());

  auto [dctx, cancel] = Context::WithCancel(ctx);
  // Covers the error returns below by stopping the tasks already started. On success it is
  // dismissed, and the returned reader takes over the cancelling.
  ScopeGuard cancelOnFailure([cancel = cancel] { cancel(); });
  const std::vector<shardPick> picks = pickShards(upstream_, *instance, first, count);
  const std::string dispersal = objectregistry::String(instance->Config.Dispersal);

  // Without a buffer a send has to wait for a receiver, which is there only once Reconstruct has
  // been given the channel.
  auto shards = std::make_shared<Chan<tarnel::Shard>>(0);
  auto tally = std::make_shared<openTally>();
  struct call {
    composite::callArgs a;
    std::shared_ptr<const objectregistry::SegmentInstance> instance;
    std::vector<shardPick> picks;
    std::vector<tarnel::ShardRange> ranges;
    int64_t first = 0;
    cmd::Header h;
    cmd::LockType lockType;
    std::string dispersal;
  };
  // The tasks go on after this function has returned its reader, so everything they use is copied
  // or shared here.
  auto c = std::make_shared<call>(call{.a = args(dctx, {}, "", opts),
                                       .instance = instance,
                                       .picks = picks,
                                       .ranges = std::move(ranges),
                                       .first = first,
                                       .h = h,
                                       .lockType = lockType,
                                       .dispersal = dispersal});
  composite::startTasks(
      dctx, upstream_.size(),
      [c, shards, tally](size_t i) {
        // A task that faults still counts, or the call would wait for it.
        bool told = false;
        auto tell = [&](const Error& err) {
          told = true;
          tally->add(err);
        };
        ScopeGuard faulted([&] {
          if (!told) tally->add(errShardReadFaulted);
        });
        const upstreamInfo& u = c->a.ups[i];
        const std::optional<objectregistry::SegmentShard>& rec = c->picks[i].shard;
        auto ur = composite::upstreamRegion(u);
        if (!ur || !rec) {
          tell(!ur ? ur.error() : errBackendHasNoMatchingRegion);
          return;
        }
        const tarnel::ShardRange& r = c->ranges[static_cast<size_t>(rec->ShardIndex - c->first)];
        // Shard ranges end exclusively, HTTP ranges inclusively: a shard range from 0 to 1024 is
        // asked for as bytes 0 to 1023.
        const cmd::HTTPRangeSpec spec{.IsSuffixLength = false, .Start = r.Start, .End = r.End - 1};
        const auto begun = steadyClock::now();
        auto inner = u.client->GetObjectNInfo(c->a.ctx, rec->BackendBucket, rec->BackendKey, &spec, c->h, c->lockType,
                                              c->a.opts);
        if (!inner) {
          tell(inner.error());
          return;
        }
        std::shared_ptr<cmd::GetObjectReader> source = std::move(*inner);
        cmd::ObjectInfo oi = source->ObjInfo;
        // Counting is left to the cleanup, as the number of bytes read is not known before the
        // reader is closed.
        auto wrapped = cmd::NewGetObjectReaderFromReader(
            source, std::move(oi), nullptr, {[source, u, region = ur->Name, dispersal = c->dispersal, begun] {
              (void)source->Close();
              const int64_t n = source->BytesRead();
              // A shard that was opened but never read, such as a spare one beyond K, adds nothing
              // to the received counters.
              if (n < 1) return;
              composite::countTransfer(u, region, dispersal, metrics::kObjectBytesReceived, static_cast<double>(n));
              composite::countTransfer(u, region, dispersal, metrics::kObjectsReceived, 1);
              composite::countTransfer(u, region, dispersal, metrics::kOutResponseTime, metrics::SecondsSince(begun));
            }});
        if (!wrapped) {
          (void)source->Close();
          tell(wrapped.error());
          return;
        }
        std::shared_ptr<cmd::GetObjectReader> reader = std::move(*wrapped);
        // Must come before Send. The call below waits for the tally before it hands the channel to
        // the coder, so a task that sent first would wait for a receiver that never comes.
        tell({});
        // A send that fails, as when the context ends, leaves the reader with no other owner, so
        // it is closed here.
        if (shards->Send(tarnel::Shard{.Index = rec->ShardIndex, .Reader = reader}, c->a.ctx)) (void)reader->Close();
      },
      [shards] { shards->Close(); });

  // The read starts only when it can finish: a GET that fails here lets the
  // caller try another instance or answer an error before any body.
  const auto n = static_cast<int64_t>(upstream_.size());
  {
    // The lock is taken before notifying so that a cancellation cannot fall between the waiter's
    // check and its going to sleep, where the wake-up would be lost.
    auto reg = dctx.OnDone([tally] {
      std::lock_guard lock(tally->mu);
      tally->cv.notify_all();
    });
    std::unique_lock lock(tally->mu);
    // With K = 2 and three upstreams, two opened shards end the wait without the third. One opened
    // and two failed also end it, and lead to the error below.
    tally->cv.wait(lock,
                   [&] { return tally->opened >= coder.K() || tally->opened + tally->failed >= n || dctx.Done(); });
    // Enough open shards win over a cancellation here. With too few, the context's error comes
    // before the shard errors, which may merely follow from the cancellation.
    if (tally->opened < coder.K()) {
      if (dctx.Done()) return Unexpected(dctx.Err());
      // last can be unset when no read failed, namely when there are fewer upstreams than K; the
      // error then names the number of backends.
      Error why = tally->last ? tally->last : errInvalidNumberOfBackends;
      return Unexpected(
          errors::Errorf("only {} of {} shards readable, {} needed: {}", tally->opened, n, coder.K(), why));
    }
  }
  // Takes over the receiving end of the channel. If it fails, the guard still cancels dctx, and
  // tasks waiting in Send are released.
  VORERERO_TRY(std::unique_ptr<tarnel::DataReader> data, coder.Reconstruct(dctx, shards, start, end));
  std::shared_ptr<tarnel::DataReader> rebuilt = std::move(data);
  cancelOnFailure.Dismiss();
  // From here the reader's cleanup ends the read. It cancels first, so that upstream reads still
  // under way stop, then closes the rebuilt stream, which the capture keeps alive until then.
  return cmd::NewGetObjectReaderFromReader(rebuilt, cmd::ObjectInfo{}, nullptr, {[rebuilt, cancel = cancel] {
                                             cancel();
                                             (void)rebuilt->Close();
                                           }});
}

// The bucket and object arguments are not used: each shard's location comes from its record in the
// active segment instance.
Result<cmd::ObjectInfo> compositeBackendRouter::DeleteObject(const Context& ctx, const conf::VirtualBucket&,
                                                             const std::string&, const cmd::ObjectOptions& opts) {
  if (!opts.ActiveSegment) return Unexpected(errNoActiveSegment);
  struct call {
    composite::callArgs a;
    std::vector<objectregistry::SegmentShard> shards;  // the caller may change its instance meanwhile
  };
  auto c = std::make_shared<call>(call{.a = args(ctx, {}, "", opts), .shards = opts.ActiveSegment->Shards});
  auto done = fanOut<bool>(ctx, upstream_.size(), collectRule::firstFailure, [c](size_t i) -> report<bool> {
    auto ur = composite::upstreamRegion(c->a.ups[i]);
    if (!ur) return {.index = i, .err = ur.error()};
    // The first record of this upstream's region decides, and the loop returns after that one
    // delete.
    for (const objectregistry::SegmentShard& s : c->shards) {
      if (s.UpstreamRegionID != ur->ID) continue;
      auto gone = c->a.ups[i].client->DeleteObject(c->a.ctx, s.BackendBucket, s.BackendKey, c->a.opts);
      return {.index = i, .err = gone ? Error() : gone.error(), .value = true};
    }
    // An upstream without a shard record counts as a failure, so the call does not report success
    // when a region had nothing recorded to delete.
    return {.index = i, .err = errBackendHasNoMatchingRegion};
  });
  if (!done) return Unexpected(done.error());
  return cmd::ObjectInfo{};
}

}  // namespace vorerero::bridge::router
