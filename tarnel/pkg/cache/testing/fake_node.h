// A cache node that answers every read with a fixed head and a test shard
// stream, and fails everything else.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnel/pkg/cache/cache_node.h"
#include "tarnel/pkg/tarnel/testing/shard_stream.h"

namespace tarnel::cache::testing {

class FakeNode final : public detail::CacheNode {
 public:
  FakeNode(ShardInfo head, std::string shard) : head_(std::move(head)), shard_(std::move(shard)) {}

  // Every stream handed out by read has been closed (and there was one).
  bool streamsClosed() {
    std::lock_guard lock(mu_);
    return !streams_.empty() && std::all_of(streams_.begin(), streams_.end(), [](auto& s) { return s->closed(); });
  }

  vorerero::Result<detail::NodeRead> read(const vorerero::Context&, const vorerero::UUID&, Range) override {
    auto s = std::make_shared<tarnel::testing::ShardStream>(shard_);
    std::lock_guard lock(mu_);
    streams_.push_back(s);
    return detail::NodeRead{head_, std::make_unique<shared>(s)};
  }
  vorerero::Result<NodeInfo> infoNode(const vorerero::Context&) override { return vorerero::Unexpected(kFake); }
  vorerero::Result<ShardInfo> infoShard(const vorerero::Context&, const vorerero::UUID&, bool) override {
    return vorerero::Unexpected(kFake);
  }
  vorerero::Result<std::vector<vorerero::UUID>> list(const vorerero::Context&) override {
    return vorerero::Unexpected(kFake);
  }
  vorerero::Error remove(const vorerero::Context&, const vorerero::UUID&) override { return kFake; }
  vorerero::Error write(const vorerero::Context&, const vorerero::UUID&, const ShardInfo&,
                        vorerero::io::Reader&) override {
    return kFake;
  }
  vorerero::Error close() override { return {}; }

 private:
  inline static const vorerero::Error kFake = vorerero::errors::New("fake node: not served");

  // Hands the stream out while the node keeps an eye on it.
  class shared final : public vorerero::io::ReadCloser {
   public:
    explicit shared(std::shared_ptr<tarnel::testing::ShardStream> s) : s_(std::move(s)) {}
    vorerero::Result<size_t> Read(std::span<char> buf) override { return s_->Read(buf); }
    vorerero::Error Close() override { return s_->Close(); }

   private:
    std::shared_ptr<tarnel::testing::ShardStream> s_;
  };

  ShardInfo head_;
  std::string shard_;
  std::mutex mu_;  // guards streams_
  std::vector<std::shared_ptr<tarnel::testing::ShardStream>> streams_;
};

}  // namespace tarnel::cache::testing
