#include "tarnel/pkg/plugins/kolvi_plugin.h"

#include <string>

#include "tarnel/pkg/plugins/pb/kolvi.pb.h"
#include "tarnel/pkg/tarnel/registry.h"

// Every program that links this package registers the "kolvi" parser while
// it initialises: the build forces this symbol, and with it this file, into
// each link (see CMakeLists.txt), also where nothing else names it.
extern "C" const bool tarnel_plugins_kolvi_registered;

namespace tarnel::plugins {

using vorerero::Result;
using vorerero::Unexpected;

const vorerero::Error ErrDiscardNotAllowed = vorerero::errors::New("plugins: discard data shards not allowed");

namespace {

int64_t payloadFor(int64_t k, int64_t size) {
  const int64_t d = size / k;
  if (d < int64_t{64} * 1024) return size;
  if (d < int64_t{512} * 1024) return k * 2048;
  if (d < int64_t{4} * 1024 * 1024) return k * 8192;
  if (d < int64_t{32} * 1024 * 1024) return k * 24576;
  return k * 65536;
}

}  // namespace

Result<PluginMetadata> KolviCoder::Metadata() const {
  pb::Kolvi msg;
  msg.set_k(static_cast<uint32_t>(z_.K()));
  msg.set_m(static_cast<uint32_t>(z_.M()));
  msg.set_payloadsize(static_cast<uint64_t>(z_.PayloadSize()));
  msg.set_parameter(static_cast<uint32_t>(z_.Parameter()));
  PluginMetadata meta{"kolvi", {}};
  if (!msg.SerializeToString(&meta.data)) return Unexpected(vorerero::errors::New("plugins: cannot encode metadata"));
  return meta;
}

Result<std::shared_ptr<KolviCoder>> newKolviCoder(int64_t k, int64_t m, kolvi::Profile profile, int64_t payloadSize,
                                                  bool discardData) {
  if (k == 1 && discardData) return Unexpected(ErrDiscardNotAllowed);
  const int64_t parity = discardData ? m + k : m;
  const int64_t payload = payloadSize != 0 ? payloadSize : k * 1024;
  VORERERO_TRY(kolvi::Coder z, kolvi::NewCoder(k, parity, payload, profile));
  auto pool = lookupPool(z.ChunkSizes());
  return std::make_shared<KolviCoder>(std::move(z), std::move(pool));
}

Result<std::shared_ptr<CoderPlugin>> KolviPlugin::Coder(bool discardData) const {
  VORERERO_TRY(auto c, newKolviCoder(k_, m_, profile_, payloadSize_, discardData));
  return std::shared_ptr<CoderPlugin>(std::move(c));
}

Result<std::shared_ptr<CoderPlugin>> KolviPlugin::CoderWithSize(int64_t size, bool discardData) const {
  if (k_ < 1) return Coder(discardData);  // the Kolvi coder names the bad k
  for (;;) {
    auto c = newKolviCoder(k_, m_, profile_, payloadFor(k_, size), discardData);
    // A payload too small for the angle step: the object stays one stripe,
    // padded, in a larger one.
    if (!c && c.error() == kolvi::ErrPayloadTooSmall && size > 0 && size <= std::numeric_limits<int64_t>::max() / 2) {
      size *= 2;
      continue;
    }
    if (!c) return Unexpected(c.error());
    return std::shared_ptr<CoderPlugin>(*std::move(c));
  }
}

std::shared_ptr<KolviPlugin> NewKolviPlugin(int64_t k, int64_t m, kolvi::Profile profile) {
  return std::make_shared<KolviPlugin>(k, m, profile);
}

Result<std::shared_ptr<CoderPlugin>> parseKolviMetadata(std::string_view pluginData) {
  pb::Kolvi msg;
  if (!msg.ParseFromArray(pluginData.data(), static_cast<int>(pluginData.size()))) {
    return Unexpected(vorerero::errors::New("plugins: cannot decode kolvi metadata"));
  }
  // Out-of-range stored values are refused by NewCoderFromParam.
  const auto payload = static_cast<int64_t>(std::min<uint64_t>(msg.payloadsize(), std::numeric_limits<int64_t>::max()));
  VORERERO_TRY(kolvi::Coder z, kolvi::NewCoderFromParam(msg.k(), msg.m(), payload, msg.parameter()));
  auto pool = lookupPool(z.ChunkSizes());
  return std::shared_ptr<CoderPlugin>(std::make_shared<KolviCoder>(std::move(z), std::move(pool)));
}

}  // namespace tarnel::plugins

extern "C" const bool tarnel_plugins_kolvi_registered = [] {
  tarnel::RegisterPlugin("kolvi", tarnel::plugins::parseKolviMetadata);
  return true;
}();
