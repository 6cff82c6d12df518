/*
 * Makes a client from a list of node addresses and answers the calls that want one small reply
 * from each node. Both factories check the number of remotes first; build() then checks the
 * options and dials in list order, so a remote's position in the list stays its node index. The
 * queries go through askAll, which fills one slot per node and leaves the verdict to countRule.
 * Background work has to end before the nodes go, an order that Close and the destructor both
 * keep.
 */
#include "tarnel/pkg/cache/client.h"

#include <atomic>

#include "tarnel/pkg/cache/background.h"
#include "tarnel/pkg/cache/block_reader.h"
#include "tarnel/pkg/cache/cache_node.h"
#include "tarnel/pkg/cache/fan_out.h"
#include "tarnel/pkg/cache/tls.h"

namespace tarnel::cache {

using vorerero::Context;
using vorerero::Result;
using vorerero::Unexpected;

namespace {

Result<std::shared_ptr<Client>> build(std::shared_ptr<const tarnel::Plugin> plugin, bool discardData,
                                      const std::vector<std::string>& remotes, const detail::TlsMaterial* tls,
                                      std::string fingerprint, const ClientOptions& options) {
  // Both bounds are themselves allowed. The options are checked before the first dial, so a bad
  // one costs no connection.
  if (options.WriteBlock < kMinBlock || options.WriteBlock > detail::kMaxShardBlock) {
    return Unexpected(
        vorerero::errors::Errorf("cache: write block must lie in {}..{}", kMinBlock, detail::kMaxShardBlock));
  }
  if (options.NodeIdleTimeout.count() <= 0)
    return Unexpected(vorerero::errors::New("cache: idle timeout must be positive"));
  std::vector<std::shared_ptr<detail::CacheNode>> nodes;
  for (const std::string& remote : remotes) {
    // The first node that cannot be dialled ends the build with its error, and the nodes gathered
    // so far are released with the vector.
    VORERERO_TRY(auto node, detail::dialNode(remote, tls, options));
    nodes.push_back(std::move(node));
  }
  return std::make_shared<Client>(std::move(plugin), discardData, std::move(nodes), std::move(fingerprint));
}

vorerero::Error checkCount(const tarnel::Plugin& plugin, const std::vector<std::string>& remotes) {
  // The size is cast because K and M are signed. A 2+1 plugin takes exactly three remotes, no more
  // and no fewer.
  if (static_cast<int64_t>(remotes.size()) != plugin.K() + plugin.M()) {
    return vorerero::errors::Errorf("cache: invalid number of remotes: {}", remotes.size());
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Client>> NewClient(const Context& /*ctx: dialling does not wait*/,
                                          std::shared_ptr<const tarnel::Plugin> plugin, bool discardData,
                                          const std::vector<std::string>& remotes, const ClientOptions& options) {
  VORERERO_RETURN_IF_ERROR(checkCount(*plugin, remotes));
  return build(std::move(plugin), discardData, remotes, nullptr, {}, options);
}

Result<std::shared_ptr<Client>> NewClientWithTLS(const Context& /*ctx: dialling does not wait*/,
                                                 std::shared_ptr<const tarnel::Plugin> plugin, bool discardData,
                                                 const std::vector<std::string>& remotes, const std::string& certFile,
                                                 const std::string& keyFile, const std::string& caFile,
                                                 const ClientOptions& options) {
  VORERERO_RETURN_IF_ERROR(checkCount(*plugin, remotes));
  VORERERO_TRY(detail::LoadedTls tls, detail::loadTls(certFile, keyFile, caFile));
  // The material is lent by pointer and is valid only until build returns, when tls goes out of
  // scope.
  return build(std::move(plugin), discardData, remotes, &tls.material, std::move(tls.fingerprint), options);
}

Client::Client(std::shared_ptr<const tarnel::Plugin> plugin, bool discardData,
               std::vector<std::shared_ptr<detail::CacheNode>> nodes, std::string fingerprint)
    : plugin_(std::move(plugin)),
      discardData_(discardData),
      nodes_(std::move(nodes)),
      fingerprint_(std::move(fingerprint)),
      background_(std::make_unique<detail::Background>()) {}

// After a Close this is the second End on the same object, so End has to bear being called twice.
Client::~Client() { background_->End(); }

vorerero::Error Client::Close() {
  background_->End();
  vorerero::Error first;
  for (auto& node : nodes_) {
    vorerero::Error e = node->close();
    // Keeps the first error but goes on, so that one failing node does not leave the later ones
    // open.
    if (e && !first) first = e;
  }
  return first;
}

ClientInfo Client::InfoClient(const Context&) const { return {fingerprint_}; }

vorerero::Error Client::countRule(int64_t answered, std::vector<vorerero::Error> slots) const {
  const int64_t k = K(), all = K() + M();
  // The full count is tested first, so with m = 0 an answer from all k nodes is no error. With k =
  // 2 and m = 2, three answers are degraded, two no-redundancy, one or none unavailable.
  if (answered == all) return {};
  const vorerero::Error& base =
      answered > k ? ErrObjectDegraded : (answered == k ? ErrObjectNoRedundancy : ErrObjectUnavailable);
  return WithDetails(base, NodesError{std::move(slots)});
}

template <class T, class Fn>
Answers<T> Client::askAll(Fn&& fn) const {
  Answers<T> out;
  // Both vectors get their full size before the fan-out: each call writes only its own index, so
  // they need no lock. The count is shared by all calls and therefore atomic.
  out.Slots.resize(nodes_.size());
  std::vector<vorerero::Error> errs(nodes_.size());
  std::atomic<int64_t> answered{0};
  detail::forEachNode(nodes_.size(), [&](size_t i) {
    Result<T> r = fn(*nodes_[i]);
    if (!r) {
      errs[i] = r.error();
      return;
    }
    out.Slots[i] = *std::move(r);
    answered.fetch_add(1);
  });
  out.Err = countRule(answered.load(), std::move(errs));
  return out;
}

Answers<NodeInfo> Client::InfoCluster(const Context& ctx) const {
  return askAll<NodeInfo>([&](detail::CacheNode& n) { return n.infoNode(ctx); });
}

Answers<std::vector<vorerero::UUID>> Client::List(const Context& ctx) const {
  return askAll<std::vector<vorerero::UUID>>([&](detail::CacheNode& n) { return n.list(ctx); });
}

Answers<ShardInfo> Client::InfoObject(const Context& ctx, const vorerero::UUID& key, bool verify) const {
  return askAll<ShardInfo>([&](detail::CacheNode& n) { return n.infoShard(ctx, key, verify); });
}

}  // namespace tarnel::cache
