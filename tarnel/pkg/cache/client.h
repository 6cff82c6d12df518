// Client: the system's client of the cache cluster, k+m cache nodes of
// which node i holds shard i of every object. Objects are erasure-coded by
// the streaming coder; every call reaches every node at once.
//
// Thread safety: immutable after construction; any number of callers may
// use one client at once. Make it with NewClient or NewClientWithTLS.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/base/uuid.h"
#include "tarnel/pkg/cache/errors.h"
#include "tarnel/pkg/cache/info.h"
#include "tarnel/pkg/cache/options.h"
#include "tarnel/pkg/tarnel/plugin.h"
#include "tarnel/pkg/tarnel/range.h"

namespace tarnel::cache {

namespace detail {
class Background;
class CacheNode;
}  // namespace detail

// One slot per node (empty for a node that failed) and the count rule's
// outcome.
template <class T>
struct Answers {
  std::vector<std::optional<T>> Slots;
  vorerero::Error Err;
};

// A key with the outcome that came with it.
struct KeyResult {
  vorerero::UUID Key;
  vorerero::Error Err;
};

struct ReadResult {
  // Closing it ends every node stream of the read.
  std::unique_ptr<vorerero::io::ReadCloser> Reader;
  int64_t Count = 0;  // bytes the reader delivers
};

struct ScrubRun {
  vorerero::CancelFunc Cancel;
  // Closed when the run ends. REQUIRES: read until closed, or Cancel.
  std::shared_ptr<vorerero::Chan<ScrubInfo>> Infos;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<const tarnel::Plugin> plugin, bool discardData,
         std::vector<std::shared_ptr<detail::CacheNode>> nodes, std::string fingerprint);
  ~Client();

  // Ends the background work of every read (a reader still held then fails)
  // and closes every node connection; the first error after trying all.
  // REQUIRES: no call is running and none is made afterwards.
  vorerero::Error Close();

  ClientInfo InfoClient(const vorerero::Context& ctx) const;
  Answers<NodeInfo> InfoCluster(const vorerero::Context& ctx) const;

  // Stores `size` bytes of src under a new key. The key comes back with no
  // error, ErrObjectDegraded or ErrObjectNoRedundancy (stored and readable),
  // or ErrPartialRollback (a failed write whose removal failed too); with
  // any other error it is the nil UUID. A write that stored fewer than k
  // shards, or whose context ended, is removed again. Fewer than k stored
  // while the context lives: ErrNodesFull when a failed node was out of
  // space, else ErrTooFewNodes (both are also ErrObjectUnavailable, and the
  // details of an ErrPartialRollback). A node that stops making progress is
  // dropped after the idle timeout.
  KeyResult Write(const vorerero::Context& ctx, std::unique_ptr<vorerero::io::ReadCloser> src, int64_t size) const;

  // The bytes [r.Start, r.End) of an object (End -1: its end), rebuilt from
  // whichever shards arrive. ErrObjectUnavailable when no node answers. A
  // node whose stream makes no progress for the idle timeout is dropped and
  // the read goes on from the other shards. objectSize, when the caller
  // knows it: an object of one stripe is then read whole before the return,
  // from this thread, with no worker (a wrong size only costs the attempt).
  vorerero::Result<ReadResult> Read(const vorerero::Context& ctx, const vorerero::UUID& key, Range r,
                                    int64_t objectSize = -1) const;

  // ErrObjectUnavailable when no node removed its shard, ErrPartialRemove
  // when some did not.
  vorerero::Error Remove(const vorerero::Context& ctx, const vorerero::UUID& key) const;

  // Every node's keys, in node order, without merging. Like every call,
  // bounded per node by the idle timeout.
  Answers<std::vector<vorerero::UUID>> List(const vorerero::Context& ctx) const;
  // Every node's shard head of key; with verify a node whose stored
  // hashsums do not check out counts as missing.
  Answers<ShardInfo> InfoObject(const vorerero::Context& ctx, const vorerero::UUID& key, bool verify) const;

  // Rewrites an object that lost shards or holds damaged ones under a new
  // key (the old key stays). The same key when it is sound; the nil key
  // when it cannot be read.
  KeyResult Scrub(const vorerero::Context& ctx, const vorerero::UUID& key) const;
  // Scrubs every listed key once, reporting each rewritten object.
  ScrubRun ScrubAll(const vorerero::Context& ctx) const;

  int64_t K() const { return plugin_->K(); }
  int64_t M() const { return plugin_->M(); }

 private:
  vorerero::Error countRule(int64_t answered, std::vector<vorerero::Error> slots) const;
  // The read of an object of one stripe gathered whole; none when it does
  // not apply or fell short (the streaming read then decides).
  std::optional<ReadResult> readWhole(const vorerero::Context& ctx, const vorerero::UUID& key, Range r,
                                      int64_t objectSize) const;
  template <class T, class Fn>
  Answers<T> askAll(Fn&& fn) const;

  std::shared_ptr<const tarnel::Plugin> plugin_;
  bool discardData_;
  std::vector<std::shared_ptr<detail::CacheNode>> nodes_;
  std::string fingerprint_;
  // Ended, and waited for, before the nodes go (~Client, Close).
  std::unique_ptr<detail::Background> background_;
};

// A plaintext client over the nodes at `remotes` (k+m of them, in shard
// order). Nodes are dialled in the background: one that is down only fails
// the calls made to it.
vorerero::Result<std::shared_ptr<Client>> NewClient(const vorerero::Context& ctx,
                                                    std::shared_ptr<const tarnel::Plugin> plugin, bool discardData,
                                                    const std::vector<std::string>& remotes,
                                                    const ClientOptions& options = {});

// A mutual-TLS client: the certificate of certFile (with its key) is the
// only one it presents, the certificates of caFile the only roots it trusts.
vorerero::Result<std::shared_ptr<Client>> NewClientWithTLS(const vorerero::Context& ctx,
                                                           std::shared_ptr<const tarnel::Plugin> plugin,
                                                           bool discardData, const std::vector<std::string>& remotes,
                                                           const std::string& certFile, const std::string& keyFile,
                                                           const std::string& caFile,
                                                           const ClientOptions& options = {});

}  // namespace tarnel::cache
