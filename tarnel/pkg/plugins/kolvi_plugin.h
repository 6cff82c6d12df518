// The Kolvi plugin: the streaming coder's access to the Kolvi erasure code.
// Registers the "kolvi" metadata parser while the process initialises.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kolvi/pkg/kolvi/coder.h"
#include "kolvi/pkg/kolvi/profile.h"
#include "pkg/base/error.h"
#include "tarnel/pkg/plugins/chunk_pool.h"
#include "tarnel/pkg/tarnel/plugin.h"

namespace tarnel::plugins {

extern const vorerero::Error ErrDiscardNotAllowed;  // "plugins: discard data shards not allowed"

// The coder plugin of one Kolvi coder. With discarded data shards the Kolvi
// coder makes k + m parity chunks, so any k stored shards rebuild the data.
class KolviCoder final : public CoderPlugin {
 public:
  KolviCoder(kolvi::Coder z, std::unique_ptr<chunkPool> pool) : z_(std::move(z)), pool_(std::move(pool)) {}

  tarnel::ChunkPool& ChunkPool() override { return *pool_; }
  std::span<const int64_t> ChunkSizes() const override { return z_.ChunkSizes(); }
  vorerero::Error Encode(std::span<const std::span<char>> chunks) override { return z_.Encode(chunks); }
  int64_t K() const override { return z_.K(); }
  int64_t M() const override { return z_.M(); }
  vorerero::Result<PluginMetadata> Metadata() const override;
  vorerero::Error Reconstruct(std::span<const std::span<char>> chunks, std::span<const int64_t> missing) override {
    return z_.Reconstruct(chunks, missing);
  }
  int64_t PayloadSize() const { return z_.PayloadSize(); }
  int64_t Parameter() const { return z_.Parameter(); }

 private:
  kolvi::Coder z_;
  std::unique_ptr<chunkPool> pool_;
};

class KolviPlugin final : public Plugin {
 public:
  KolviPlugin(int64_t k, int64_t m, kolvi::Profile profile, int64_t payloadSize = 0)
      : k_(k), m_(m), profile_(profile), payloadSize_(payloadSize) {}

  vorerero::Result<std::shared_ptr<CoderPlugin>> Coder(bool discardData) const override;
  // The payload grows with the object (one stripe below 64 KiB per data
  // shard, then chunks of 2, 8, 24 and 64 KiB).
  vorerero::Result<std::shared_ptr<CoderPlugin>> CoderWithSize(int64_t size, bool discardData) const override;
  int64_t K() const override { return k_; }
  int64_t M() const override { return m_; }
  kolvi::Profile Profile() const { return profile_; }
  int64_t PayloadSize() const { return payloadSize_; }

 private:
  int64_t k_;
  int64_t m_;
  kolvi::Profile profile_;
  int64_t payloadSize_;  // 0: k * 1024
};

// A plugin that sizes the payload per object.
std::shared_ptr<KolviPlugin> NewKolviPlugin(int64_t k, int64_t m, kolvi::Profile profile);

// A Kolvi coder plugin for new data. Errors: ErrDiscardNotAllowed for k = 1
// with discarded data shards, and the Kolvi coder's own.
vorerero::Result<std::shared_ptr<KolviCoder>> newKolviCoder(int64_t k, int64_t m, kolvi::Profile profile,
                                                            int64_t payloadSize, bool discardData);

// The "kolvi" metadata parser.
vorerero::Result<std::shared_ptr<CoderPlugin>> parseKolviMetadata(std::string_view pluginData);

}  // namespace tarnel::plugins
