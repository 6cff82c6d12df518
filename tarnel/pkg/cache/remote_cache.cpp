// remoteCache: one cache node over the Cache protocol. Every call runs under
// the caller's context (its end cancels the call) and is also bounded by the
// idle timeout: a node that stops answering (a stopped process keeps its
// connections open) is given up, not waited for. Streams are bounded per
// transport operation, the other calls (and a shard written from memory)
// as a whole.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "tarnel/pkg/cache/block_reader.h"
#include "tarnel/pkg/cache/cache_node.h"
#include "tarnel/pkg/cache/errors.h"
#include "tarnel/pkg/cache/grpc_runtime.h"
#include "tarnel/pkg/cache/pb/cache.grpc.pb.h"

namespace tarnel::cache::detail {

using vorerero::Context;
using vorerero::Result;
using vorerero::Unexpected;
using vorerero::UUID;

namespace {

const vorerero::Error errWrongMessage = vorerero::errors::New("cache: wrong rpc message");
const vorerero::Error errInvalidHashsum = vorerero::errors::New("cache: invalid data hashsum");

// What a node gets beyond the idle timeout to check every block of a shard
// before it answers: a large shard on a slow disk is not a stalled node.
constexpr std::chrono::milliseconds kVerifyAllowance = std::chrono::minutes(5);

vorerero::Error fromStatus(const grpc::Status& st) {
  if (st.ok()) return {};
  return RpcError{static_cast<Code>(st.error_code()), st.error_message()};
}

vorerero::Error keyError(Code code, const UUID& key, std::string_view what) {
  return RpcError{code, fmt::format("objectKey: {}, error: {}", key.String(), what)};
}

std::string keyBytes(const UUID& key) { return std::string(key.bytes().begin(), key.bytes().end()); }

// A client context whose call ends when ctx does.
struct call {
  grpc::ClientContext cc;
  vorerero::OnDoneRegistration reg;  // dropped before cc

  explicit call(const Context& ctx) {
    reg = ctx.OnDone([this] { cc.TryCancel(); });
  }
};

// Cancels calls whose transport operations do not return within their idle
// timeout. One thread for the process, started with the first watch; an
// operation is watched only while it runs, so a writer waiting for its own
// data is never counted as a node that stalls.
class idleWatch {
 public:
  static idleWatch& get() {
    static auto* w = new idleWatch;  // never destroyed: its thread is detached
    return *w;
  }

  struct entry {
    grpc::ClientContext* cc = nullptr;
    std::chrono::steady_clock::time_point at;
    bool fired = false;
  };

  // Watches e until disarm; it is cancelled when `after` passes first.
  void arm(entry& e, std::chrono::steady_clock::duration after) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    e.at = std::chrono::steady_clock::now() + after;
    const bool first = armed_.empty() || e.at < armed_.begin()->first;
    armed_.emplace(e.at, &e);
    if (first) cv_.notify_one();
  }

  // True when the entry was cancelled for its timeout.
  bool disarm(entry& e) {
    std::lock_guard lock(mu_);
    armed_.erase({e.at, &e});  // gone already when it fired
    return e.fired;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (armed_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto at = armed_.begin()->first;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      entry* e = armed_.begin()->second;
      armed_.erase(armed_.begin());
      e->fired = true;
      e->cc->TryCancel();  // returns at once; the call's operations then fail
    }
  }

  std::mutex mu_;  // guards armed_, started_ and every entry's fired
  std::condition_variable cv_;
  std::set<std::pair<std::chrono::steady_clock::time_point, entry*>> armed_;  // by deadline
  bool started_ = false;
};

// A call whose transport operations each have `idle` to return.
struct watchedCall : call {
  idleWatch::entry watch;
  std::chrono::milliseconds idle;
  bool stalled = false;

  watchedCall(const Context& ctx, std::chrono::milliseconds i) : call(ctx), idle(i) { watch.cc = &cc; }

  template <class Op>
  auto operator()(Op&& op) {
    return within(idle, std::forward<Op>(op));
  }

  // The same with its own limit, for an operation that waits for work the
  // node does in its turn (the commit's syncs).
  template <class Op>
  auto within(std::chrono::milliseconds limit, Op&& op) {
    idleWatch::get().arm(watch, limit);
    auto r = op();
    if (idleWatch::get().disarm(watch)) stalled = true;
    return r;
  }

  vorerero::Error stallError(const UUID& key) const {
    return keyError(Code::kDeadlineExceeded, key, fmt::format("cache: node made no progress for {} ms", idle.count()));
  }
};

// A call answered in one message: the node gets the idle timeout (and
// `extra` for work it does in its turn) to answer it whole.
struct unaryCall : call {
  unaryCall(const Context& ctx, std::chrono::milliseconds idle, std::chrono::milliseconds extra = {}) : call(ctx) {
    cc.set_deadline(std::chrono::system_clock::now() + idle + extra);
  }
};

template <class Head>
ShardInfo shardInfo(const Head& h) {
  return {h.object_coder(), h.object_size(), h.shard_index(), h.shard_size(), h.shard_block()};
}

// ErrDataCorruption unless the body's hashsum is its data's; seq counts the
// stream's bodies.
vorerero::Error checkBody(BlockHasher& hasher, uint64_t& seq, const pb::ReadBodyResponse& body) {
  const BlockHash sum = hasher.Sum(body.object_data(), seq++);
  if (body.object_hash() != std::string_view(sum.data(), sum.size())) {
    return WithDetails(ErrDataCorruption, errInvalidHashsum);
  }
  return {};
}

// Fills msg's body with the shard's next block and its hashsum, reusing the
// body's buffer.
Result<BlockReader::Block> nextBody(BlockReader& blocks, int32_t block, pb::WriteDataRequest& msg) {
  pb::WriteDataBodyRequest* body = msg.mutable_body();
  std::string* data = body->mutable_object_data();
  data->resize(static_cast<size_t>(block));
  BlockHash hash;
  auto b = blocks.ReadWithHash(*data, hash);
  if (!b) return b;
  data->resize(b->n);
  body->set_object_hash(hash.data(), hash.size());
  return b;
}

// The bodies of one Read stream as a plain reader of shard bytes, each body
// checked against its hashsum. Close cancels the stream and may come from
// another thread to end a Read that waits. Only the wait for a body counts
// against the idle timeout: a reader the reconstruction holds back is not
// a stalled node.
class grpcBlockReader final : public vorerero::io::ReadCloser {
 public:
  grpcBlockReader(std::unique_ptr<watchedCall> c, std::unique_ptr<grpc::ClientReader<pb::ReadResponse>> stream,
                  const UUID& key)
      : call_(std::move(c)), stream_(std::move(stream)), key_(key) {}

  ~grpcBlockReader() override {
    if (!finished_) {
      call_->cc.TryCancel();
      (void)stream_->Finish();  // cancelled: nothing to learn from its status
    }
  }

  Result<size_t> Read(std::span<char> p) override {
    size_t copied = 0;
    while (copied < p.size()) {
      if (pos_ == body_.size()) {
        if (err_ || finished_) break;
        if (!(*call_)([&] { return stream_->Read(&msg_); })) {
          finished_ = true;
          err_ = fromStatus(stream_->Finish());  // none: the ordinary end
          if (call_->stalled) err_ = call_->stallError(key_);
          break;
        }
        if (!msg_.has_body()) {
          err_ = errWrongMessage;
          break;
        }
        pb::ReadBodyResponse* body = msg_.mutable_body();
        if ((err_ = checkBody(hasher_, seq_, *body))) break;
        body_.swap(*body->mutable_object_data());  // the message keeps a buffer to parse into
        pos_ = 0;
        continue;
      }
      const size_t n = std::min(p.size() - copied, body_.size() - pos_);
      std::memcpy(p.data() + copied, body_.data() + pos_, n);
      copied += n;
      pos_ += n;
    }
    if (copied > 0 || !err_) return copied;
    return Unexpected(err_);
  }

  vorerero::Error Close() override {
    call_->cc.TryCancel();
    return {};
  }

 private:
  std::unique_ptr<watchedCall> call_;
  std::unique_ptr<grpc::ClientReader<pb::ReadResponse>> stream_;
  UUID key_;
  pb::ReadResponse msg_;
  std::string body_;
  size_t pos_ = 0;
  BlockHasher hasher_;
  uint64_t seq_ = 0;
  vorerero::Error err_;
  bool finished_ = false;
};

vorerero::Error olderNode(const UUID& key) {
  return keyError(
      Code::kFailedPrecondition, key,
      fmt::format("cache: the node does not speak write protocol {}: it is of an older build", kWriteProtocol));
}

// The answer to a write comes after the node has synced the shard: besides
// the idle timeout it gets the time to sync it at a floor of 4 MiB/s, so a
// large shard on a slow disk is not taken for a stalled node.
std::chrono::milliseconds syncAllowance(const ShardInfo& info) {
  constexpr int64_t kSyncBytesPerMs = int64_t{4} * 1024;
  return std::chrono::milliseconds(info.ShardSize / kSyncBytesPerMs);
}

// What a finished WriteData stream says: stored only when the node
// acknowledged the whole shard as sent. `remaining` counts the shard bytes
// whose sends did not go through.
vorerero::Error writeOutcome(const Context& ctx, const UUID& key, const ShardInfo& info, int32_t block,
                             int64_t remaining, const grpc::Status& st, const pb::WriteDataResponse& resp) {
  if (st.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
      st.error_message().find("no write announced") != std::string::npos) {
    return olderNode(key);  // a node of a build before the one-stream write
  }
  if (auto e = fromStatus(st)) return e;
  if (remaining != 0) return keyError(Code::kDataLoss, key, "cache: invalid shard size");
  if (auto e = ctx.Err()) return e;
  // An older node never answers OK to this head: an OK without the
  // acknowledgement came before the commit.
  if (resp.protocol() != kWriteProtocol) return keyError(Code::kDataLoss, key, "cache: shard not acknowledged");
  if (resp.shard_block() != block) {
    return keyError(Code::kFailedPrecondition, key, fmt::format("cache: invalid shard block {}", resp.shard_block()));
  }
  if (resp.shard_size() != info.ShardSize) return keyError(Code::kDataLoss, key, "cache: shard not stored as sent");
  return {};
}

pb::WriteDataRequest writeHead(const UUID& key, const ShardInfo& info, int32_t block) {
  pb::WriteDataRequest head;
  pb::WriteDataHeadRequest* h = head.mutable_head();
  h->set_object_key(keyBytes(key));
  h->set_protocol(kWriteProtocol);
  h->set_object_coder(info.ObjectCoder);
  h->set_object_size(info.ObjectSize);
  h->set_shard_index(info.ShardIndex);
  h->set_shard_size(info.ShardSize);
  h->set_shard_block(block);
  return head;
}

// A call of the callback API: it ends with the caller's context, and its
// own deadline stands for the idle timeout (nothing in it waits for the
// caller). Owned by the caller, who drops it after `done`: the context's
// cancellation may be running on another thread until then, and dropping
// the registration waits for it before the client context goes.
class callbackCall : public Started {
 protected:
  explicit callbackCall(DoneFunc done) : done_(std::move(done)) {}
  ~callbackCall() override { reg_.Reset(); }

  void arm(const Context& ctx, std::chrono::milliseconds limit) {
    limit_ = limit;
    cc_.set_deadline(std::chrono::system_clock::now() + limit);
    reg_ = ctx.OnDone([this] { cc_.TryCancel(); });
  }

  // The deadline passed while the caller still waited: a stalled node.
  vorerero::Error stalled(const grpc::Status& st, const Context& ctx, const UUID& key) const {
    if (st.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED || ctx.Done()) return {};
    return keyError(Code::kDeadlineExceeded, key,
                    fmt::format("cache: node made no progress for {} ms", limit_.count()));
  }

  // gRPC, built without ThreadSanitizer, hands an operation to the thread
  // that runs its reaction through locks TSan does not see: what this call
  // wrote before starting an operation (handOff, right before the start)
  // is taken over at the top of every reaction. Nothing without TSan.
  void handOff() {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(this);
#endif
  }
  void takeOver() {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(this);
#endif
  }

  // The last touch of this call: the caller may drop it at once.
  void finish(vorerero::Error e) {
    DoneFunc done = std::move(done_);
    done(std::move(e));
  }

  grpc::ClientContext cc_;

 private:
  DoneFunc done_;
  std::chrono::milliseconds limit_{};
  vorerero::OnDoneRegistration reg_;  // reset before cc_ goes
};

// A WriteData stream whose head and blocks are all framed before it starts.
class shardWrite final : public callbackCall, public grpc::ClientWriteReactor<pb::WriteDataRequest> {
 public:
  shardWrite(const Context& ctx, const UUID& key, const ShardInfo& info, int32_t block, DoneFunc done)
      : callbackCall(std::move(done)), ctx_(ctx), key_(key), info_(info), block_(block), remaining_(info.ShardSize) {}

  void start(pb::Cache::Stub& stub, std::chrono::milliseconds limit, vorerero::io::Reader& shard) {
    msgs_.push_back(writeHead(key_, info_, block_));
    BlockReader blocks(shard);
    for (bool last = false; !last;) {
      pb::WriteDataRequest msg;
      auto b = nextBody(blocks, block_, msg);
      if (!b) return finish(b.error());
      msgs_.push_back(std::move(msg));
      last = b->last;
    }
    arm(ctx_, limit);
    stub.async()->WriteData(&cc_, &resp_, this);
    writeNext();
    handOff();
    StartCall();
  }

  void OnWriteDone(bool ok) override {
    takeOver();
    // A send that fails means the node ended the stream; its status follows.
    if (!ok) return;
    remaining_ -= static_cast<int64_t>(msgs_[next_ - 1].body().object_data().size());  // the head has none
    writeNext();
  }

  void OnDone(const grpc::Status& st) override {
    takeOver();
    vorerero::Error e = stalled(st, ctx_, key_);
    finish(e ? e : writeOutcome(ctx_, key_, info_, block_, remaining_, st, resp_));
  }

 private:
  void writeNext() {
    if (next_ == msgs_.size()) return;
    const pb::WriteDataRequest& msg = msgs_[next_++];
    const bool last = next_ == msgs_.size();
    handOff();  // the reaction to this write may run before the start returns
    if (last) {
      StartWriteLast(&msg, grpc::WriteOptions());
    } else {
      StartWrite(&msg);
    }
  }

  const Context ctx_;
  const UUID key_;
  const ShardInfo info_;
  const int32_t block_;
  std::vector<pb::WriteDataRequest> msgs_;
  size_t next_ = 0;
  int64_t remaining_;
  pb::WriteDataResponse resp_;
};

class shardRemove final : public callbackCall, public grpc::ClientUnaryReactor {
 public:
  shardRemove(const Context& ctx, const UUID& key, DoneFunc done)
      : callbackCall(std::move(done)), ctx_(ctx), key_(key) {}

  void start(pb::Cache::Stub& stub, std::chrono::milliseconds limit) {
    req_.set_object_key(keyBytes(key_));
    arm(ctx_, limit);
    stub.async()->Remove(&cc_, &req_, &resp_, this);
    handOff();
    StartCall();
  }

  void OnDone(const grpc::Status& st) override {
    takeOver();
    vorerero::Error e = stalled(st, ctx_, key_);
    finish(e ? e : fromStatus(st));
  }

 private:
  const Context ctx_;
  const UUID key_;
  pb::RemoveRequest req_;
  pb::RemoveResponse resp_;
};

// A Read stream gathered whole: the head, then every body checked against
// its hashsum, up to `most` bytes.
class shardRead final : public callbackCall, public grpc::ClientReadReactor<pb::ReadResponse> {
 public:
  shardRead(const Context& ctx, const UUID& key, int64_t most, ReadDoneFunc done)
      : callbackCall([this, done = std::move(done)](vorerero::Error e) {
          if (e) return done(Unexpected(std::move(e)));
          done(HeldShard{*head_, std::move(bytes_)});
        }),
        ctx_(ctx),
        key_(key),
        most_(most) {}

  void start(pb::Cache::Stub& stub, std::chrono::milliseconds limit, Range r) {
    req_.set_object_key(keyBytes(key_));
    req_.set_object_start(r.Start);
    req_.set_object_end(r.End);
    arm(ctx_, limit);
    stub.async()->Read(&cc_, &req_, this);
    handOff();
    StartRead(&msg_);
    StartCall();
  }

  void OnReadDone(bool ok) override {
    takeOver();
    if (!ok) return;  // the stream has ended; its status follows
    if (!head_) {
      if (!msg_.has_head()) return fail(keyError(Code::kFailedPrecondition, key_, errWrongMessage.Message()));
      head_ = shardInfo(msg_.head());
      return readNext();
    }
    if (!msg_.has_body()) return fail(errWrongMessage);
    if (auto e = checkBody(hasher_, seq_, msg_.body())) return fail(e);
    const std::string& data = msg_.body().object_data();
    if (static_cast<int64_t>(bytes_.size() + data.size()) > most_) return fail(ErrShardNotAtHand);
    bytes_ += data;
    readNext();
  }

  void OnDone(const grpc::Status& st) override {
    takeOver();
    if (err_) return finish(err_);
    if (auto e = stalled(st, ctx_, key_)) return finish(e);
    if (auto e = fromStatus(st)) return finish(e);
    if (!head_) return finish(keyError(Code::kFailedPrecondition, key_, errWrongMessage.Message()));
    finish({});
  }

 private:
  // Ends the stream; OnDone follows and reports e.
  void fail(vorerero::Error e) {
    err_ = std::move(e);
    handOff();
    cc_.TryCancel();
  }

  void readNext() {
    handOff();  // the reaction to this read may run before the start returns
    StartRead(&msg_);
  }

  const Context ctx_;
  const UUID key_;
  const int64_t most_;
  pb::ReadRequest req_;
  pb::ReadResponse msg_;
  std::optional<ShardInfo> head_;
  std::string bytes_;
  BlockHasher hasher_;
  uint64_t seq_ = 0;
  vorerero::Error err_;
};

class remoteCache final : public CacheNode {
 public:
  remoteCache(std::shared_ptr<grpc::Channel> conn, const ClientOptions& options)
      : conn_(std::move(conn)), stub_(pb::Cache::NewStub(conn_)), options_(options) {}

  Result<NodeInfo> infoNode(const Context& ctx) override {
    unaryCall c(ctx, options_.NodeIdleTimeout);
    pb::NodeInfoResponse resp;
    if (auto e = fromStatus(stub_->InfoNode(&c.cc, pb::NodeInfoRequest(), &resp))) return Unexpected(e);
    return NodeInfo{resp.fingerprint(), resp.space_total(), resp.space_avail(), resp.space_free()};
  }

  Result<ShardInfo> infoShard(const Context& ctx, const UUID& key, bool verify) override {
    // Verifying reads the whole shard before the node answers.
    unaryCall c(ctx, options_.NodeIdleTimeout, verify ? kVerifyAllowance : std::chrono::milliseconds{});
    pb::ShardInfoRequest req;
    req.set_object_key(keyBytes(key));
    req.set_verify_hash(verify);
    pb::ShardInfoResponse resp;
    if (auto e = fromStatus(stub_->InfoShard(&c.cc, req, &resp))) return Unexpected(e);
    return shardInfo(resp);
  }

  Result<std::vector<UUID>> list(const Context& ctx) override {
    unaryCall c(ctx, options_.NodeIdleTimeout);
    pb::ListResponse resp;
    if (auto e = fromStatus(stub_->List(&c.cc, pb::ListRequest(), &resp))) return Unexpected(e);
    std::vector<UUID> keys;
    keys.reserve(resp.object_keys_size());
    for (const std::string& k : resp.object_keys()) {
      auto key = UUID::FromBytes(k);
      keys.push_back(key ? *key : UUID());
    }
    return keys;
  }

  vorerero::Error remove(const Context& ctx, const UUID& key) override {
    unaryCall c(ctx, options_.NodeIdleTimeout);
    pb::RemoveRequest req;
    req.set_object_key(keyBytes(key));
    pb::RemoveResponse resp;
    return fromStatus(stub_->Remove(&c.cc, req, &resp));
  }

  Result<NodeRead> read(const Context& ctx, const UUID& key, Range r) override {
    auto c = std::make_unique<watchedCall>(ctx, options_.NodeIdleTimeout);
    pb::ReadRequest req;
    req.set_object_key(keyBytes(key));
    req.set_object_start(r.Start);
    req.set_object_end(r.End);
    std::unique_ptr<grpc::ClientReader<pb::ReadResponse>> stream = (*c)([&] { return stub_->Read(&c->cc, req); });
    pb::ReadResponse first;
    if (!(*c)([&] { return stream->Read(&first); })) {
      auto e = fromStatus(stream->Finish());
      if (c->stalled) e = c->stallError(key);
      return Unexpected(e ? e : keyError(Code::kFailedPrecondition, key, errWrongMessage.Message()));
    }
    if (!first.has_head()) {
      c->cc.TryCancel();
      (void)stream->Finish();  // cancelled just now
      return Unexpected(keyError(Code::kFailedPrecondition, key, errWrongMessage.Message()));
    }
    return NodeRead{shardInfo(first.head()), std::make_unique<grpcBlockReader>(std::move(c), std::move(stream), key)};
  }

  // One stream: the head announces the shard, the bodies follow, and the
  // node answers once the shard is committed with what it stored. An OK
  // alone would prove nothing (a node that ends the stream early may have
  // let flow control take every send), so the acknowledgement is checked.
  vorerero::Error write(const Context& ctx, const UUID& key, const ShardInfo& info,
                        vorerero::io::Reader& shard) override {
    const int32_t block = BlockFor(info.ShardSize, options_.WriteBlock);
    watchedCall c(ctx, options_.NodeIdleTimeout);
    pb::WriteDataResponse resp;
    std::unique_ptr<grpc::ClientWriter<pb::WriteDataRequest>> stream =
        c([&] { return stub_->WriteData(&c.cc, &resp); });
    auto abandon = [&](vorerero::Error e) {
      c.cc.TryCancel();
      (void)stream->Finish();  // cancelled just now; e is the reason
      return e;
    };
    const pb::WriteDataRequest head = writeHead(key, info, block);
    int64_t remaining = info.ShardSize;
    // A send that fails means the node ended the stream; its status follows.
    if (c([&] { return stream->Write(head); })) {
      pb::WriteDataRequest msg;
      BlockReader blocks(shard);
      for (;;) {
        auto b = nextBody(blocks, block, msg);
        if (!b) return abandon(b.error());
        if (!c([&] { return stream->Write(msg); })) break;
        remaining -= static_cast<int64_t>(b->n);
        if (b->last) break;
      }
      (void)c([&] { return stream->WritesDone(); });
    }
    // The answer waits for the node's commit, whose sync also writes what
    // other programs left dirty on its filesystem: twice the idle timeout,
    // as the write of a shard from memory gets for all of it.
    const grpc::Status st = c.within(2 * c.idle + syncAllowance(info), [&] { return stream->Finish(); });
    if (c.stalled) return c.stallError(key);
    return writeOutcome(ctx, key, info, block, remaining, st, resp);
  }

  std::unique_ptr<Started> startWrite(const Context& ctx, const UUID& key, const ShardInfo& info,
                                      vorerero::io::Reader& shard, DoneFunc done) override {
    const int32_t block = BlockFor(info.ShardSize, options_.WriteBlock);
    auto w = std::make_unique<shardWrite>(ctx, key, info, block, std::move(done));
    // As patient as the blocking stream: the idle timeout to be taken up
    // and sent (a first call connects), then the idle timeout and the sync
    // allowance for the answer.
    w->start(*stub_, 2 * options_.NodeIdleTimeout + syncAllowance(info), shard);
    return w;
  }

  std::unique_ptr<Started> startRead(const Context& ctx, const UUID& key, Range r, int64_t most,
                                     ReadDoneFunc done) override {
    auto c = std::make_unique<shardRead>(ctx, key, most, std::move(done));
    c->start(*stub_, 2 * options_.NodeIdleTimeout, r);  // to be taken up, then answered
    return c;
  }

  std::unique_ptr<Started> startRemove(const Context& ctx, const UUID& key, DoneFunc done) override {
    auto r = std::make_unique<shardRemove>(ctx, key, std::move(done));
    r->start(*stub_, options_.NodeIdleTimeout);
    return r;
  }

  vorerero::Error close() override {
    // Dropping the channel ends its connection once no call uses it.
    stub_.reset();
    conn_.reset();
    return {};
  }

 private:
  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<pb::Cache::Stub> stub_;
  const ClientOptions options_;
};

}  // namespace

Result<std::unique_ptr<CacheNode>> dialNode(const std::string& address, const TlsMaterial* tls,
                                            const ClientOptions& options) {
  if (address.empty()) return Unexpected(vorerero::errors::New("cache: empty remote address"));
  TuneGrpcRuntime();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = tls->roots;
    o.pem_private_key = tls->privateKey;
    o.pem_cert_chain = tls->certChain;
    creds = grpc::SslCredentials(o);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  return std::make_unique<remoteCache>(grpc::CreateChannel(address, creds), options);
}

}  // namespace tarnel::cache::detail
