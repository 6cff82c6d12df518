/*
 * Serves the Cache protocol over gRPC from a ShardStore on disk. Each handler takes a copy of the
 * fault switches, passes gate, parses the object key and only then touches the store. Read streams
 * a head and hashed blocks; WriteData checks each arriving block and commits the shard once the
 * stream has ended at the announced size. An older client announces through Write first, and
 * pending_ carries that announce over to its WriteData. Node owns store, service and server, and
 * can stop and restart the server while the other two live on.
 */
#include "tarnel/node/node.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/base/digest.h"
#include "pkg/base/uuid.h"
#include "tarnel/pkg/cache/block_reader.h"
#include "tarnel/pkg/cache/grpc_runtime.h"
#include "tarnel/pkg/cache/pb/cache.grpc.pb.h"
#include "tarnel/pkg/tarnel/coder.h"

namespace tarnel::node {

using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;
using vorerero::UUID;

namespace {

using cache::kMinBlock;
// Announced writes that never sent their data are forgotten after this.
constexpr auto kPendingLife = std::chrono::minutes(10);
// Threads waiting for calls: at least the one a call takes, at most
// about as many as calls a busy server keeps in flight to one node.
constexpr int kMinPollers = 2;
constexpr int kMaxPollers = 128;

Status keyStatus(StatusCode code, const UUID& key, std::string_view what) {
  return Status(code, fmt::format("objectKey: {}, error: {}", key.String(), what));
}

vorerero::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return vorerero::Unexpected(vorerero::errors::Errorf("node: cannot read {}", path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// SHA-256 of the first certificate's DER form.
std::string certFingerprint(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Text that holds no certificate gives an empty fingerprint, not an error.
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return {};
  // Starting from null makes i2d_X509 allocate the output itself, which is why it is released with
  // OPENSSL_free below.
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) return {};
  std::string fp = vorerero::digest::SHA256(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return fp;
}

// What a Write call announced, kept until the matching WriteData takes it or it grows older than
// kPendingLife.
struct pending {
  ShardMeta meta;
  std::chrono::steady_clock::time_point at;
};

// The handlers run on several gRPC threads at once. State shared between calls is either under mu_
// or atomic, and a handler works on its own copy of the faults, so a long stream does not hold the
// lock.
class service final : public pb::Cache::Service {
 public:
  service(ShardStore& store, int32_t maxBlock, std::string fingerprint)
      : store_(store), maxBlock_(maxBlock), fingerprint_(std::move(fingerprint)) {}

  // Calls already running keep the copy they took; the new switches apply from the next call on.
  void setFaults(Faults f) {
    std::lock_guard lock(mu_);
    faults_ = std::move(f);
  }
  int64_t activeStreams() const { return active_.load(); }

  Status List(ServerContext* ctx, const pb::ListRequest*, pb::ListResponse* resp) override {
    Faults f = faults();
    if (Status st = gate(ctx, f, "List"); !st.ok()) return st;
    auto keys = store_.List();
    if (!keys) return Status(StatusCode::INTERNAL, keys.error().Message());
    for (const UUID& k : *keys) resp->add_object_keys(std::string(k.bytes().begin(), k.bytes().end()));
    return Status::OK;
  }

  Status InfoNode(ServerContext* ctx, const pb::NodeInfoRequest*, pb::NodeInfoResponse* resp) override {
    Faults f = faults();
    if (Status st = gate(ctx, f, "InfoNode"); !st.ok()) return st;
    auto space = store_.Usage();
    if (!space) return Status(StatusCode::INTERNAL, space.error().Message());
    resp->set_fingerprint(fingerprint_);
    resp->set_space_total(space->total);
    resp->set_space_avail(space->avail);
    resp->set_space_free(space->free);
    return Status::OK;
  }

  Status InfoShard(ServerContext* ctx, const pb::ShardInfoRequest* req, pb::ShardInfoResponse* resp) override {
    Faults f = faults();
    if (Status st = gate(ctx, f, "InfoShard"); !st.ok()) return st;
    auto key = UUID::FromBytes(req->object_key());
    if (!key) return Status(StatusCode::INVALID_ARGUMENT, "invalid object key");
    auto shard = store_.Get(*key);
    if (!shard) return storeStatus(*key, shard.error());
    // Hash checking happens only on request, since a plain query needs no more than the shard's
    // meta.
    if (req->verify_hash()) {
      if (vorerero::Error e = store_.Verify(*key)) return storeStatus(*key, e);
    }
    fillHead(*resp, (*shard)->meta());
    return Status::OK;
  }

  Status Remove(ServerContext* ctx, const pb::RemoveRequest* req, pb::RemoveResponse*) override {
    Faults f = faults();
    if (Status st = gate(ctx, f, "Remove"); !st.ok()) return st;
    auto key = UUID::FromBytes(req->object_key());
    if (!key) return Status(StatusCode::INVALID_ARGUMENT, "invalid object key");
    if (vorerero::Error e = store_.Remove(*key)) return Status(StatusCode::INTERNAL, e.Message());
    return Status::OK;
  }

  Status Read(ServerContext* ctx, const pb::ReadRequest* req, grpc::ServerWriter<pb::ReadResponse>* out) override {
    // Counted before the gate, so a stream that is being delayed or refused shows up in
    // activeStreams too.
    streamGuard guard(active_);
    Faults f = faults();
    if (Status st = gate(ctx, f, "Read"); !st.ok()) return st;
    auto key = UUID::FromBytes(req->object_key());
    if (!key) return Status(StatusCode::INVALID_ARGUMENT, "invalid object key");
    auto shard = store_.Get(*key);
    if (!shard) return storeStatus(*key, shard.error());
    const ShardMeta& m = (*shard)->meta();

    // The object range, then this shard's piece of it: from the stripe that
    // holds the start through the stripe that holds the last wanted byte.
    const int64_t start = req->object_start();
    // -1 stands for the end of the object.
    int64_t end = req->object_end() == -1 ? m.objectSize : req->object_end();
    if (start < 0 || end < start)
      return Status(StatusCode::OUT_OF_RANGE, fmt::format("invalid range {} {}", start, end));
    // Cut only after the check above. For an object of 100 bytes, 150 to 200 passes and becomes
    // the empty range 100 to 100, whereas 150 to -1 has already failed with OUT_OF_RANGE, because
    // its end was 100.
    end = std::min(end, m.objectSize);
    auto coder = NewCoderFromMetadata(m.coder);
    if (!coder) return Status(StatusCode::INTERNAL, coder.error().Message());
    auto ranges = coder->ShardRanges(std::min(start, end), end);
    if (!ranges) return Status(StatusCode::OUT_OF_RANGE, ranges.error().Message());
    // Both stay 0 when no range names this shard; the reply is then a head without bodies.
    int64_t off = 0, stop = 0;
    for (const ShardRange& r : *ranges) {
      if (r.Index == m.shardIndex) {
        // Cut to the shard's length, so that the loop below never asks for a block past its end.
        off = std::min(r.Start, m.shardSize);
        stop = std::min(r.End, m.shardSize);
      }
    }

    pb::ReadResponse msg;
    if (!f.headless) {
      fillHead(*msg.mutable_head(), m);
      if (!pause(ctx, f) || !out->Write(msg)) return Status(StatusCode::CANCELLED, "client went away");
    }
    cache::BlockHasher hasher;
    uint64_t seq = 0;
    const int64_t b = m.shardBlock;
    // Taken once and refilled on each turn, so the bodies share one message and its buffer.
    pb::ReadBodyResponse* body = msg.mutable_body();
    std::string* data = body->mutable_object_data();
    std::string edge;  // a block only part of which is sent
    // Walks from block border to block border. With blocks of 100, a shard of 250 and the range 50
    // to 250, it sends 50 bytes cut from block 0, then block 1 whole, then the last 50. That last
    // piece counts as whole, because the block itself holds no more. Were stop 230, the last 30
    // bytes would go through edge.
    for (int64_t pos = off; pos < stop;) {
      const size_t from = static_cast<size_t>(pos % b);
      const size_t n = static_cast<size_t>(std::min<int64_t>(stop - pos, b - pos % b));
      const bool whole = from == 0 && static_cast<int64_t>(n) == std::min(b, m.shardSize - pos);
      // A whole block goes out from the buffer it was read into.
      if (vorerero::Error e = (*shard)->block(pos / b, whole ? *data : edge)) return storeStatus(*key, e);
      if (!whole) data->assign(edge, from, n);
      // seq numbers the bodies of this reply, not the blocks of the shard: a read that starts at
      // block 3 still hashes its first body with 0.
      const cache::BlockHash sum = hasher.Sum(body->object_data(), seq++);
      body->set_object_hash(sum.data(), sum.size());
      // Flipped after hashing, so the body no longer matches the hash sent with it.
      if (f.corruptBody && n > 0) (*body->mutable_object_data())[0] ^= 0x5a;
      if (!pause(ctx, f) || !out->Write(msg)) return Status(StatusCode::CANCELLED, "client went away");
      pos += static_cast<int64_t>(n);
      if (f.earlyClose) return Status::OK;
    }
    return Status::OK;
  }

  Status Write(ServerContext* ctx, const pb::WriteRequest* req, pb::WriteResponse* resp) override {
    Faults f = faults();
    if (Status st = gate(ctx, f, "Write"); !st.ok()) return st;
    auto key = UUID::FromBytes(req->object_key());
    if (!key) return Status(StatusCode::INVALID_ARGUMENT, "invalid object key");
    if (req->object_size() < 0 || req->shard_size() < 0 || req->shard_index() < 0) {
      return keyStatus(StatusCode::INVALID_ARGUMENT, *key, "negative size or index");
    }
    // The announce of a client before the one-stream write, still served.
    const int32_t block = cache::BlockFor(req->shard_size(), maxBlock_);
    ShardMeta meta{req->object_coder(), req->object_size(), req->shard_index(), req->shard_size(), block};
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      // Old announces are swept when a new one arrives, so no timer thread is needed.
      std::erase_if(pending_, [&](const auto& p) { return now - p.second.at > kPendingLife; });
      // A second announce for the same key replaces the first.
      pending_[*key] = {meta, now};
    }
    // The shardBlock switch changes only the answer; the stored announce keeps the real block
    // length.
    resp->set_shard_block(f.shardBlock.value_or(block));
    return Status::OK;
  }

  Status WriteData(ServerContext* ctx, grpc::ServerReader<pb::WriteDataRequest>* in,
                   pb::WriteDataResponse* resp) override {
    streamGuard guard(active_);
    Faults f = faults();
    if (Status st = gate(ctx, f, "WriteData"); !st.ok()) return st;
    pb::WriteDataRequest msg;
    if (!in->Read(&msg) || !msg.has_head())
      return Status(StatusCode::FAILED_PRECONDITION, "stream must start with a head");
    const pb::WriteDataHeadRequest head = msg.head();  // msg is reused for the bodies
    auto key = UUID::FromBytes(head.object_key());
    if (!key) return Status(StatusCode::INVALID_ARGUMENT, "invalid object key");
    // Filled from the head itself or from an earlier announce, depending on the protocol number;
    // still empty afterwards means that nobody announced this write.
    std::optional<ShardMeta> meta;
    if (head.protocol() == cache::kWriteProtocol) {
      // The announce travels here now: the switch of the Write method covers it.
      if (f.failing.contains("Write")) return Status(StatusCode::INTERNAL, "injected failure of Write");
      if (head.object_size() < 0 || head.shard_size() < 0 || head.shard_index() < 0) {
        return keyStatus(StatusCode::INVALID_ARGUMENT, *key, "negative size or index");
      }
      // Here the client picks the block length, so it is held to the node's bounds before it
      // serves as the size limit for bodies.
      if (head.shard_block() < kMinBlock || head.shard_block() > maxBlock_) {
        return keyStatus(StatusCode::INVALID_ARGUMENT, *key,
                         fmt::format("shard block {} outside {}..{}", head.shard_block(), kMinBlock, maxBlock_));
      }
      meta =
          ShardMeta{head.object_coder(), head.object_size(), head.shard_index(), head.shard_size(), head.shard_block()};
    } else if (head.protocol() != 0) {
      // A client of a later build: what its head means is unknown here.
      return keyStatus(
          StatusCode::FAILED_PRECONDITION, *key,
          fmt::format("write protocol {} not supported: this node speaks {}", head.protocol(), cache::kWriteProtocol));
    } else {
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(*key); it != pending_.end()) {
        meta = it->second.meta;
        // An announce serves one stream: if that stream fails later, the client must announce
        // again.
        pending_.erase(it);
      }
    }
    if (!meta) return keyStatus(StatusCode::FAILED_PRECONDITION, *key, "no write announced");
    // Wrapped like an error from the store, so writeStatus still finds ErrNoSpace in it and
    // answers RESOURCE_EXHAUSTED.
    if (f.full) return writeStatus(vorerero::errors::Wrap(ErrNoSpace, "node: injected"));
    // The upload is committed only at the very end; each return before that leaves it uncommitted.
    auto upload = store_.Begin(*key, *meta);
    if (!upload) return writeStatus(upload.error());

    // Bodies of exactly one block each; the last one shorter, empty when
    // the block length divides the shard.
    cache::BlockHasher hasher;
    uint64_t seq = 0;
    int64_t total = 0;
    // Set by the first body shorter than a block, after which no other may follow. With blocks of
    // 100, a shard of 250 comes as 100, 100, 50, one of 200 as 100, 100, 0, and an empty shard as
    // a single empty body.
    bool ended = false;
    while (in->Read(&msg)) {
      if (!msg.has_body()) return keyStatus(StatusCode::INVALID_ARGUMENT, *key, "cache: wrong rpc message");
      const std::string& data = msg.body().object_data();
      if (ended || data.size() > static_cast<size_t>(meta->shardBlock)) {
        return keyStatus(StatusCode::INVALID_ARGUMENT, *key, "body outside the block framing");
      }
      const cache::BlockHash sum = hasher.Sum(data, seq++);
      // Hashed anew over the bytes that arrived, with the body's number, before anything is
      // appended. Client and node must therefore both count bodies from 0.
      if (msg.body().object_hash() != std::string_view(sum.data(), sum.size())) {
        return keyStatus(StatusCode::DATA_LOSS, *key, "cache: invalid data hashsum");
      }
      total += static_cast<int64_t>(data.size());
      // Checked before Append, so no more than shardSize bytes ever reach the upload.
      if (total > meta->shardSize) return keyStatus(StatusCode::DATA_LOSS, *key, "cache: invalid shard size");
      if (vorerero::Error e = (*upload)->Append(data, msg.body().object_hash())) return writeStatus(e);
      ended = data.size() < static_cast<size_t>(meta->shardBlock);
      if (f.earlyClose && !ended) return Status::OK;  // nothing stored: the client must notice
      if (!pause(ctx, f)) return Status(StatusCode::CANCELLED, "client went away");
    }
    // Read also returns false when the call breaks off, so this tells a vanished client from a
    // stream that ended short.
    if (ctx->IsCancelled()) return Status(StatusCode::CANCELLED, "client went away");
    // The right total is not enough: two full blocks of 100 for a shard of 200 without the closing
    // empty body leave ended false and are refused.
    if (!ended || total != meta->shardSize) return keyStatus(StatusCode::DATA_LOSS, *key, "cache: invalid shard size");
    // The client is told OK although nothing was committed.
    if (f.dropWrites) return Status::OK;
    if (vorerero::Error e = (*upload)->Commit()) return writeStatus(e);
    // Only a client that sent this protocol number gets the stored size and block length back; for
    // an announced write the reply stays empty.
    if (head.protocol() == cache::kWriteProtocol) {
      resp->set_protocol(cache::kWriteProtocol);
      resp->set_shard_size(total);
      resp->set_shard_block(f.shardBlock.value_or(meta->shardBlock));
    }
    return Status::OK;
  }

 private:
  // Counts a stream for as long as its handler runs, whichever return it leaves by.
  struct streamGuard {
    std::atomic<int64_t>& n;
    explicit streamGuard(std::atomic<int64_t>& c) : n(c) { n.fetch_add(1); }
    ~streamGuard() { n.fetch_sub(1); }
  };

  // Not a plain getter: while downCalls is positive, a call uses one up and sees the node as down.
  // With 2, the next two calls fail and the third goes through. A handler must therefore call this
  // exactly once.
  Faults faults() {
    std::lock_guard lock(mu_);
    Faults f = faults_;
    if (faults_.downCalls > 0) {
      --faults_.downCalls;
      f.down = true;
    }
    return f;
  }

  // The fault switches every call passes first.
  Status gate(ServerContext* ctx, const Faults& f, const char* method) {
    // A node that is down or failing answers at once; the slow switch delays only calls that get
    // past both.
    if (f.down) return Status(StatusCode::UNAVAILABLE, "node down");
    if (f.failing.contains(method)) return Status(StatusCode::INTERNAL, fmt::format("injected failure of {}", method));
    if (!pause(ctx, f)) return Status(StatusCode::CANCELLED, "client went away");
    return Status::OK;
  }

  // Waits out the slow switch; false when the client gave up meanwhile.
  static bool pause(ServerContext* ctx, const Faults& f) {
    // With no delay set the loop is skipped and only the cancellation check remains.
    const auto until = std::chrono::steady_clock::now() + f.slow;
    while (std::chrono::steady_clock::now() < until) {
      if (ctx->IsCancelled()) return false;
      // Sleeps in slices of at most 5 ms, so a cancelled call frees its thread soon even under a
      // long delay.
      std::this_thread::sleep_for(
          std::min<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now(), std::chrono::milliseconds(5)));
    }
    return !ctx->IsCancelled();
  }

  // A volume out of space is the client's to hear about: it may write
  // elsewhere or later, which it would not after an internal error.
  static Status writeStatus(const vorerero::Error& e) {
    if (vorerero::errors::Is(e, ErrNoSpace)) return Status(StatusCode::RESOURCE_EXHAUSTED, e.Message());
    return Status(StatusCode::INTERNAL, e.Message());
  }

  static Status storeStatus(const UUID& key, const vorerero::Error& e) {
    // A missing and a corrupt shard get codes of their own, so a client can tell them from a
    // failure of the node itself.
    if (e == ErrShardNotFound) return keyStatus(StatusCode::NOT_FOUND, key, "no shard of this object");
    if (e == ErrShardCorrupt) return keyStatus(StatusCode::DATA_LOSS, key, e.Message());
    return Status(StatusCode::INTERNAL, e.Message());
  }

  // A template because the shard info reply and the head of a read are separate message types with
  // the same setters.
  template <class Head>
  static void fillHead(Head& h, const ShardMeta& m) {
    h.set_object_coder(m.coder);
    h.set_object_size(m.objectSize);
    h.set_shard_index(m.shardIndex);
    h.set_shard_size(m.shardSize);
    h.set_shard_block(m.shardBlock);
  }

  // Not owned; the store must outlive the service.
  ShardStore& store_;
  const int32_t maxBlock_;
  const std::string fingerprint_;
  std::mutex mu_;  // guards faults_ and pending_
  Faults faults_;
  std::map<UUID, pending> pending_;
  std::atomic<int64_t> active_{0};
};

}  // namespace

// Members are destroyed from last to first: the server goes before the service it calls, and the
// service before the store it refers to. Keep this order.
struct Node::impl {
  Options options;
  std::unique_ptr<ShardStore> store;
  std::unique_ptr<service> svc;
  std::shared_ptr<grpc::ServerCredentials> creds;
  std::mutex mu;  // guards server and port
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  vorerero::Error serve(const std::string& address) {
    cache::TuneGrpcRuntime();
    grpc::ServerBuilder builder;
    // gRPC writes the bound port here during BuildAndStart and leaves 0 when binding fails, so it
    // must live until then.
    int chosen = 0;
    builder.AddListeningPort(address, creds, &chosen);
    builder.RegisterService(svc.get());
    // A sync server starts a thread whenever its last poller takes a call
    // and ends every thread past the poller bound once its call is done:
    // with the default bound of 2 a busy node made and ended a thread per
    // call or so. Threads that stay polling serve the next calls instead.
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, kMinPollers);
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxPollers);
    std::unique_ptr<grpc::Server> s = builder.BuildAndStart();
    if (!s || chosen == 0) return vorerero::errors::Errorf("node: cannot listen on {}", address);
    // Set only on success; after a failed start server stays null, and Restart can be tried again.
    server = std::move(s);
    port = chosen;
    return {};
  }

  // Splits at the last colon, so an IPv6 address such as "[::1]:7000" keeps its own colons and
  // gives "[::1]".
  std::string host() const { return options.listen.substr(0, options.listen.rfind(':')); }

  // Callers hold mu. A second call finds no server and does nothing; port is kept, for Restart
  // needs it.
  void stop() {
    if (!server) return;
    server->Shutdown(std::chrono::system_clock::now());  // cancels calls in progress
    // Returns once the handlers have finished, so none is still using the service or the store
    // afterwards.
    server->Wait();
    server.reset();
  }
};

vorerero::Result<std::unique_ptr<Node>> Node::Start(Options options) {
  if (options.maxBlock < kMinBlock || options.maxBlock > kMaxBlock) {
    return vorerero::Unexpected(vorerero::errors::Errorf("node: block must lie in {}..{}", kMinBlock, kMaxBlock));
  }
  // Client certificates are checked only in TLS: without a certificate of
  // its own the node would serve plaintext to anyone.
  if (!options.clientCAFile.empty() && (options.certFile.empty() || options.keyFile.empty())) {
    return vorerero::Unexpected(vorerero::errors::New("node: a client CA needs the node's certificate and key"));
  }
  auto i = std::make_unique<impl>();
  VORERERO_TRY(i->store, ShardStore::Open(options.dir, options.sync));
  std::string fingerprint;
  // Either name alone selects TLS: the missing other one then fails in readFile, and the node does
  // not fall back to plaintext.
  if (!options.certFile.empty() || !options.keyFile.empty()) {
    VORERERO_TRY(std::string cert, readFile(options.certFile));
    VORERERO_TRY(std::string key, readFile(options.keyFile));
    grpc::SslServerCredentialsOptions o;
    o.pem_key_cert_pairs.push_back({key, cert});
    if (!options.clientCAFile.empty()) {
      VORERERO_TRY(o.pem_root_certs, readFile(options.clientCAFile));
      o.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    }
    i->creds = grpc::SslServerCredentials(o);
    fingerprint = certFingerprint(cert);
  } else {
    i->creds = grpc::InsecureServerCredentials();
  }
  // Must come before the move of options below, as it still reads maxBlock from them.
  i->svc = std::make_unique<service>(*i->store, options.maxBlock, std::move(fingerprint));
  i->options = std::move(options);
  VORERERO_RETURN_IF_ERROR(i->serve(i->options.listen));
  return std::unique_ptr<Node>(new Node(std::move(i)));
}

Node::Node(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

// Stops the server while store and service are still alive, since running handlers use both.
Node::~Node() {
  std::lock_guard lock(impl_->mu);
  impl_->stop();
}

std::string Node::Address() const {
  std::lock_guard lock(impl_->mu);
  // Gives the port really bound, so listening on port 0 yields an address that clients can dial.
  return fmt::format("{}:{}", impl_->host(), impl_->port);
}

void Node::SetFaults(Faults faults) { impl_->svc->setFaults(std::move(faults)); }

void Node::Stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stop();
}

// Does nothing while the server runs. Otherwise it listens on the port used before, so addresses
// held by clients stay good. Faults and pending announces survive, because the service is the same
// object.
vorerero::Error Node::Restart() {
  std::lock_guard lock(impl_->mu);
  if (impl_->server) return {};
  return impl_->serve(fmt::format("{}:{}", impl_->host(), impl_->port));
}

int64_t Node::ActiveStreams() const { return impl_->svc->activeStreams(); }

ShardStore& Node::store() { return *impl_->store; }

}  // namespace tarnel::node
