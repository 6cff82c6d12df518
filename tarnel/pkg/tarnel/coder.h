// Coder: the streaming erasure coder of one object (not the Kolvi coder of
// one stripe geometry). It wraps one CoderPlugin and the discard-data flag.
//
// Stripe geometry: k data chunks of c0 bytes, m parity chunks of c_i bytes;
// one stripe holds S = k * c0 data bytes. Shard i is chunk i of every stripe
// in turn. With discarded data shards only shards k .. k+m-1 are stored
// (m counting the plugin's enlarged parity set).
//
// Thread safety: a Coder is immutable; Encode and Reconstruct may run at
// once on one Coder, each with its own streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "tarnel/pkg/tarnel/coder_plugin.h"
#include "tarnel/pkg/tarnel/data_reader.h"
#include "tarnel/pkg/tarnel/plugin.h"
#include "tarnel/pkg/tarnel/range.h"

namespace tarnel {

// The largest stripe (all k + m chunks) a coder may have. Metadata comes
// from other machines; this bounds what a reconstruction allocates. No
// geometry the Kolvi plugin sizes for a realistic cluster comes near it.
inline constexpr int64_t kMaxStripeBytes = int64_t{64} << 20;

class Coder {
 public:
  Coder(std::shared_ptr<CoderPlugin> plugin, bool discardData)
      : plugin_(std::move(plugin)), discardData_(discardData) {}

  int64_t K() const { return plugin_->K(); }
  int64_t M() const { return plugin_->M(); }
  bool DiscardDataShards() const { return discardData_; }
  const std::shared_ptr<CoderPlugin>& plugin() const { return plugin_; }

  // The serialised coder metadata: discard flag, plugin name, plugin data.
  vorerero::Result<std::string> Metadata() const;

  // The byte size of every stored shard of an n-byte object, in shard order.
  std::vector<int64_t> ShardSizes(int64_t n) const;
  // Per stored shard, the bytes that a reconstruction of data [start, end)
  // reads: from the stripe that holds start through the stripe that holds
  // byte end - 1. Fails for start < 0 or end < start.
  vorerero::Result<std::vector<ShardRange>> ShardRanges(int64_t start, int64_t end) const;
  // size rounded up to a multiple of c0.
  int64_t AlignShardPartSize(int64_t size) const;

  // Starts encoding `input` and returns one stream per stored shard, in
  // shard index order. Failures reach the consumers through the streams.
  // Takes ownership of the input and closes it. The first stripe is read
  // before it returns (an object within one stripe is then coded whole,
  // with no worker thread).
  // REQUIRES: every stream is read to its end or closed, concurrently (a
  // consumer that reads one shard after another stalls the encoder).
  std::vector<Shard> Encode(const vorerero::Context& ctx, std::unique_ptr<vorerero::io::ReadCloser> input) const;
  // The same; codedWhole tells whether nothing is left to code at the return
  // (the object ended within the first stripe, or a failed read or the
  // context ended the encoding): every shard may then be read one by one.
  std::vector<Shard> Encode(const vorerero::Context& ctx, std::unique_ptr<vorerero::io::ReadCloser> input,
                            bool& codedWhole) const;

  // Rebuilds data [start, end) from whichever shard streams arrive on
  // `shards`; each stream starts at its ShardRanges Start. Fails only for an
  // invalid range, before starting anything. Shards it does not need are
  // closed.
  // REQUIRES: end <= object size; the caller closes `shards` when it has
  // offered everything.
  vorerero::Result<std::unique_ptr<DataReader>> Reconstruct(const vorerero::Context& ctx,
                                                            std::shared_ptr<vorerero::Chan<Shard>> shards,
                                                            int64_t start, int64_t end) const;

 private:
  std::shared_ptr<CoderPlugin> plugin_;
  bool discardData_ = false;
};

// A coder sized for an object of `size` bytes. The plugin's errors are
// returned unchanged; a stripe above kMaxStripeBytes is refused.
vorerero::Result<Coder> NewCoderWithSize(const Plugin& plugin, int64_t size, bool discardData);

// The coder of a stored object, from its metadata. Errors: the decoder's,
// "tarnel: plugin \"name\" not registered", the parser's, and a stripe
// above kMaxStripeBytes.
vorerero::Result<Coder> NewCoderFromMetadata(std::string_view metadata);

}  // namespace tarnel
