/*
 * Turns a plugin's stripe geometry into coders, metadata and shard arithmetic. Both factory
 * functions get a CoderPlugin, sized for a new object or parsed from stored metadata, and pass it
 * through checkedCoder, which bounds the stripe. The size and range methods then work from the
 * plugin's chunk sizes alone, so a writer and a reader whose coders have the same geometry and
 * discard flag agree on where each stripe lies in a shard.
 */
#include "tarnel/pkg/tarnel/coder.h"

#include <limits>
#include <numeric>

#include "tarnel/pkg/tarnel/errors.h"
#include "tarnel/pkg/tarnel/pb/coder.pb.h"
#include "tarnel/pkg/tarnel/registry.h"

namespace tarnel {

using vorerero::Error;
using vorerero::Result;
using vorerero::Unexpected;
namespace errors = vorerero::errors;

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// For operands that are not negative: a product beyond int64 becomes the maximum instead of
// wrapping to a small or negative size.
int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kInt64Max : r;
}

Result<Coder> checkedCoder(std::shared_ptr<CoderPlugin> plugin, bool discardData) {
  int64_t stripe = 0;
  for (int64_t c : plugin->ChunkSizes()) {
    // Once the sum has overflowed it stays at the maximum, so later chunks cannot bring it back
    // under the limit. A stripe of exactly kMaxStripeBytes passes.
    if (__builtin_add_overflow(stripe, c, &stripe)) stripe = kInt64Max;
  }
  if (stripe > kMaxStripeBytes) return Unexpected(errors::Errorf("tarnel: stripe too large, stripe={}", stripe));
  return Coder(std::move(plugin), discardData);
}

}  // namespace

Result<Coder> NewCoderWithSize(const Plugin& plugin, int64_t size, bool discardData) {
  VORERERO_TRY(auto p, plugin.CoderWithSize(size, discardData));
  return checkedCoder(std::move(p), discardData);
}

Result<Coder> NewCoderFromMetadata(std::string_view metadata) {
  pb::Coder msg;
  if (!msg.ParseFromArray(metadata.data(), static_cast<int>(metadata.size()))) {
    return Unexpected(errors::New("tarnel: cannot decode coder metadata"));
  }
  // The name is the one Metadata wrote from PluginMetadata, so a plugin must be registered under
  // that same name in the reading process.
  auto parser = detail::lookupPlugin(msg.pluginname());
  if (!parser) return Unexpected(errors::Errorf("tarnel: plugin {:?} not registered", msg.pluginname()));
  VORERERO_TRY(auto p, (*parser)(msg.plugindata()));
  return checkedCoder(std::move(p), msg.discarddata());
}

Result<std::string> Coder::Metadata() const {
  VORERERO_TRY(PluginMetadata meta, plugin_->Metadata());
  pb::Coder msg;
  msg.set_discarddata(discardData_);
  msg.set_pluginname(meta.name);
  msg.set_plugindata(meta.data);
  std::string out;
  if (!msg.SerializeToString(&out)) return Unexpected(errors::New("tarnel: cannot encode coder metadata"));
  return out;
}

std::vector<int64_t> Coder::ShardSizes(int64_t n) const {
  const int64_t k = K();
  const std::span<const int64_t> c = plugin_->ChunkSizes();
  std::vector<int64_t> sizes(c.size());
  // With a single data chunk, every shard is as long as the object and its last chunk is not
  // padded.
  if (k == 1) {
    sizes.assign(c.size(), n);
  } else {
    // Rounds n up to whole stripes without forming k * c0. With c0 = 2048 and k = 4, n = 8193
    // gives q = 4, one full stripe and a remainder of 1, so two stripes.
    const int64_t q = n / c[0];
    int64_t stripes = q / k;
    if (n % c[0] > 0 || q % k > 0) ++stripes;
    for (size_t i = 0; i < c.size(); ++i) sizes[i] = saturatingMul(stripes, c[i]);
  }
  // From here on position 0 stands for shard k, not shard 0.
  if (discardData_) sizes.erase(sizes.begin(), sizes.begin() + k);
  return sizes;
}

Result<std::vector<ShardRange>> Coder::ShardRanges(int64_t start, int64_t end) const {
  if (start < 0 || end < start) return Unexpected(InvalidRangeError({start, end}));
  const int64_t k = K();
  const std::span<const int64_t> c = plugin_->ChunkSizes();
  const int64_t stripe = k * c[0];
  // Start rounds down and end rounds up: with stripes of 8192 bytes, [8191, 8193) gives first = 0
  // and last = 2, so both stripes are read.
  const int64_t first = start / stripe;
  // One past the stripe that holds byte end - 1.
  const int64_t last = end / stripe + (end % stripe > 0 ? 1 : 0);
  std::vector<ShardRange> ranges;
  ranges.reserve(c.size());
  // Index keeps the shard's place in the full stripe, so with discarded data the first range has
  // Index k.
  for (size_t i = discardData_ ? static_cast<size_t>(k) : 0; i < c.size(); ++i) {
    // With one data chunk a shard holds the object's bytes one to one.
    const int64_t shardEnd = k == 1 ? end : saturatingMul(last, c[i]);
    ranges.push_back({static_cast<int64_t>(i), saturatingMul(first, c[i]), shardEnd});
  }
  return ranges;
}

int64_t Coder::AlignShardPartSize(int64_t size) const {
  const int64_t c0 = plugin_->ChunkSizes()[0];
  if (size % c0 == 0) return size;
  return c0 * (size / c0 + 1);
}

}  // namespace tarnel
