/*
 * Default callback forms of the blocking node calls, each run on a worker that reports through
 * done. The workers hold a plain pointer to the node, so it must outlive them. The returned handle
 * is an empty object, since these defaults have no cancellation to wait for.
 */
#include "tarnel/pkg/cache/cache_node.h"

#include "tarnel/pkg/tarnel/worker.h"

namespace tarnel::cache::detail {

const vorerero::Error ErrShardNotAtHand = vorerero::errors::New("cache: shard too large to be read whole");

namespace {

// The worker ends by calling `done`; nothing is left to wait for.
class onWorker final : public Started {};

// All of r, refused once it passes `most` bytes.
vorerero::Result<std::string> readAtMost(vorerero::io::Reader& r, int64_t most) {
  // The one extra byte tells a full read from an oversized one: with most 4, a 4-byte shard
  // passes, while a 9-byte one is cut at 5 and refused.
  vorerero::io::LimitReader limited(r, most + 1);
  VORERERO_TRY(std::string out, vorerero::io::ReadAll(limited));
  if (static_cast<int64_t>(out.size()) > most) return vorerero::Unexpected(ErrShardNotAtHand);
  return out;
}

}  // namespace

std::unique_ptr<Started> CacheNode::startWrite(const vorerero::Context& ctx, const vorerero::UUID& key,
                                               const ShardInfo& info, vorerero::io::Reader& shard, DoneFunc done) {
  // Read on the calling thread, since shard is only borrowed; the worker gets its own copy of the
  // bytes. A read error reaches done before this returns.
  auto bytes = vorerero::io::ReadAll(shard);
  if (!bytes) {
    done(bytes.error());
    return std::make_unique<onWorker>();
  }
  tarnel::detail::Go([this, ctx, key, info, data = *std::move(bytes), done = std::move(done)] {
    vorerero::io::StringReader r(data);
    done(write(ctx, key, info, r));
  });
  return std::make_unique<onWorker>();
}

std::unique_ptr<Started> CacheNode::startRemove(const vorerero::Context& ctx, const vorerero::UUID& key,
                                                DoneFunc done) {
  tarnel::detail::Go([this, ctx, key, done = std::move(done)] { done(remove(ctx, key)); });
  return std::make_unique<onWorker>();
}

// Each path calls done once. The reader is closed before the size check, so a refused shard's
// reader is closed too.
std::unique_ptr<Started> CacheNode::startRead(const vorerero::Context& ctx, const vorerero::UUID& key, Range r,
                                              int64_t most, ReadDoneFunc done) {
  tarnel::detail::Go([this, ctx, key, r, most, done = std::move(done)] {
    auto got = read(ctx, key, r);
    if (!got) return done(vorerero::Unexpected(got.error()));
    auto bytes = readAtMost(*got->reader, most);
    (void)got->reader->Close();
    if (!bytes) return done(vorerero::Unexpected(bytes.error()));
    done(HeldShard{got->info, *std::move(bytes)});
  });
  return std::make_unique<onWorker>();
}

}  // namespace tarnel::cache::detail
