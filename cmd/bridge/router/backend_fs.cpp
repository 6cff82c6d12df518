/*
 * Wraps a filesystem object store so that the bytes moved through it are added to the backend's
 * sent and read metrics. Uploads are counted by swapping the source inside the caller's reader for
 * the length of a call, downloads by a counting reader that leaves with the result and goes on
 * counting as the caller reads. Where an object's metadata file is involved, its size on disk is
 * added after the store has succeeded. The factory opens the store with a cancellable context,
 * which the layer keeps and Shutdown cancels once the store has stopped.
 */
#include "cmd/bridge/router/backend_fs.h"

#include <filesystem>
#include <system_error>

#include "cmd/bridge/router/metrics_hooks.h"
#include "cmd/fs/fs_meta.h"
#include "cmd/fs_paths.h"
#include "cmd/object_names.h"
#include "pkg/base/file_range.h"
#include "pkg/conf/errors.h"

namespace vorerero::bridge::router {

namespace {

// Passes reads through and reports every non-empty one.
class countingReader final : public io::Reader {
 public:
  countingReader(io::Reader& src, std::function<void(int64_t)> cb) : src_(src), cb_(std::move(cb)) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = src_.Read(buf);
    if (n && *n > 0) cb_(static_cast<int64_t>(*n));
    return n;
  }

 private:
  // Not owned: the source must outlive this reader.
  io::Reader& src_;
  std::function<void(int64_t)> cb_;
};

// The same over a shared stream, for a reader handed back to the caller.
class sharedCountingReader final : public io::Reader, public io::FileRangeSource {
 public:
  // cb is copied into cb_ before being moved into counter_, and src_ is set before counter_ binds
  // to *src_. Both depend on the order in which the members are declared, so keep src_, cb_,
  // counter_ in that order.
  sharedCountingReader(std::shared_ptr<io::Reader> src, std::function<void(int64_t)> cb)
      : src_(std::move(src)), cb_(cb), counter_(*src_, std::move(cb)) {}
  Result<size_t> Read(std::span<char> buf) override { return counter_.Read(buf); }
  // The range is sent whole or the reply fails: it counts as read.
  std::optional<io::FileRange> TakeFileRange() override {
    auto r = io::TakeFileRange(*src_);
    // The bytes of a taken range do not pass through Read, so the whole length is reported here in
    // one step.
    if (r && r->Length > 0) cb_(r->Length);
    return r;
  }

 private:
  std::shared_ptr<io::Reader> src_;
  std::function<void(int64_t)> cb_;
  countingReader counter_;
};

// Counts what the store pulls from the upload for the life of the call and
// puts the original source back afterwards.
class countedUpload {
 public:
  countedUpload(cmd::PutObjReader& data, const std::string& backend)
      : data_(data),
        original_(data.Reader().Src()),
        counter_(original_, [backend](int64_t n) { metrics::AddBackendBytesSent(backend, n); }) {
    // The swap comes last, when original_ already refers to the old source; counter_ reads from
    // that one and not from itself.
    data_.Reader().SetSrc(counter_);
  }
  ~countedUpload() { data_.Reader().SetSrc(original_); }
  // A copy's destructor would put the original source back while the first object is still
  // counting.
  countedUpload(const countedUpload&) = delete;
  countedUpload& operator=(const countedUpload&) = delete;

 private:
  cmd::PutObjReader& data_;
  io::Reader& original_;
  countingReader counter_;
};

}  // namespace

// The base is initialised before the members, so it copies store while the pointer is still set;
// only then is it moved into store_.
vorereroFSObjects::vorereroFSObjects(std::shared_ptr<cmd::fs::FSObjects> store, std::string backendName,
                                     std::string fsPath, std::pair<Context, CancelFunc> done, BridgeFn bridge)
    : forwardingObjectLayer(store),
      store_(std::move(store)),
      backendName_(std::move(backendName)),
      fsPath_(std::move(fsPath)),
      done_(std::move(done)),
      bridge_(std::move(bridge)) {}

void vorereroFSObjects::countMetadataFile(const std::string& bucket, const std::string& object, bool sent) const {
  const std::string path =
      cmd::pathJoin({fsPath_, cmd::dezodMetaBucket, "buckets", bucket, object, cmd::fs::fsMetaJSONFile});
  // With an error code, file_size does not throw. If the file cannot be sized, nothing is added
  // and the store's result stands.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return;
  if (sent) {
    metrics::AddBackendBytesSent(backendName_, static_cast<int64_t>(size));
  } else {
    metrics::AddBackendBytesRead(backendName_, static_cast<int64_t>(size));
  }
}

Result<cmd::ObjectInfo> vorereroFSObjects::PutObject(const Context& ctx, const std::string& bucket,
                                                     const std::string& object, cmd::PutObjReader& data,
                                                     const cmd::ObjectOptions& opts) {
  Result<cmd::ObjectInfo> oi;
  {
    // The inner scope gives the caller its own source back as soon as the store returns, whether
    // or not the write succeeded.
    countedUpload counted(data, backendName_);
    oi = store_->PutObject(ctx, bucket, object, data, opts);
  }
  if (oi && bucket != cmd::dezodMetaBucket) countMetadataFile(bucket, object, true);
  return oi;
}

Result<cmd::PartInfo> vorereroFSObjects::PutObjectPart(const Context& ctx, const std::string& bucket,
                                                       const std::string& object, const std::string& uploadID,
                                                       int64_t partID, cmd::PutObjReader& data,
                                                       const cmd::ObjectOptions& opts) {
  // Each read is reported as it returns, so the bytes of a part count as sent even if the store or
  // the digest check then fails.
  countedUpload counted(data, backendName_);
  VORERERO_TRY(cmd::PartInfo part, store_->PutObjectPart(ctx, bucket, object, uploadID, partID, data, opts));
  // The store does not check a part's declared digest; a torn part is
  // never reported as uploaded.
  VORERERO_RETURN_IF_ERROR(data.Reader().Verify());
  return part;
}

Result<cmd::ObjectInfo> vorereroFSObjects::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                                   const std::string& object,
                                                                   const std::string& uploadID,
                                                                   const std::vector<cmd::CompletePart>& parts,
                                                                   const cmd::ObjectOptions& opts) {
  auto oi = store_->CompleteMultipartUpload(ctx, bucket, object, uploadID, parts, opts);
  // Only the metadata file is added: the data was counted when PutObjectPart uploaded the parts.
  if (oi) countMetadataFile(bucket, object, true);
  return oi;
}

Result<cmd::ObjectInfo> vorereroFSObjects::GetObjectInfo(const Context& ctx, const std::string& bucket,
                                                         const std::string& object, const cmd::ObjectOptions& opts) {
  auto oi = store_->GetObjectInfo(ctx, bucket, object, opts);
  // The file's full size counts as read for each successful lookup that returns a name, whatever
  // the store itself read from disk.
  if (oi && !oi->Name.empty()) countMetadataFile(bucket, object, false);
  return oi;
}

Result<std::unique_ptr<cmd::GetObjectReader>> vorereroFSObjects::GetObjectNInfo(
    const Context& ctx, const std::string& bucket, const std::string& object, const cmd::HTTPRangeSpec* rs,
    const cmd::Header& h, cmd::LockType lockType, const cmd::ObjectOptions& opts) {
  VORERERO_TRY(auto reader, store_->GetObjectNInfo(ctx, bucket, object, rs, h, lockType, opts));
  // The reader goes to the caller and may outlive this layer, so the callback holds its own copy
  // of the name instead of this.
  const std::string backend = backendName_;
  // GetReader is evaluated before SetReader runs, so the new reader wraps the old one and shares
  // its ownership. A caller that stops after reading 4096 bytes through Read adds 4096, not the
  // object's size.
  reader->SetReader(std::make_shared<sharedCountingReader>(
      reader->GetReader(), [backend](int64_t n) { metrics::AddBackendBytesRead(backend, n); }));
  if (!reader->ObjInfo.Name.empty()) countMetadataFile(bucket, object, false);
  return reader;
}

Error vorereroFSObjects::Shutdown(const Context& ctx) {
  // If the store fails to stop, its error returns before the cancel and the context stays live.
  VORERERO_RETURN_IF_ERROR(store_->Shutdown(ctx));
  done_.second();
  return {};
}

// The bucket plays no part. The backend's record is fetched on each call, and with regions "a" and
// "b" listed in that order the answer is "b".
Result<std::string> vorereroFSObjects::GetBucketLocation(const Context& ctx, const std::string&) {
  std::shared_ptr<Bridge> b = bridge_ ? bridge_() : nullptr;
  if (!b) return Unexpected(errors::New("configuration facade not installed"));
  auto backend = b->GetBackendByName(ctx, backendName_);
  if (!backend) {
    if (errors::Is(backend.error(), conf::ErrBackendNotFound)) {
      return Unexpected(
          errors::Errorf("backend with id: \"{}\" could not be found: {}", backendName_, backend.error()));
    }
    return Unexpected(backend.error());
  }
  if (backend->UpstreamRegions.empty()) return std::string();
  return backend->UpstreamRegions.back()->Name;
}

Result<std::shared_ptr<cmd::ObjectLayer>> NewTransferLoggingFSObjectLayer(const std::string& backendName,
                                                                          const std::string& path, BridgeFn bridge) {
  auto done = Context::WithCancel(Context::Background());
  // Every write through a router names a registered instance: the
  // registry, not fs.json, is the record of the object.
  auto store = cmd::fs::NewFSObjectLayerPell(path, done.first, cmd::fs::FSOptions{.ownerKeepsMetadata = true});
  if (!store) {
    // No layer will exist to cancel this context later, so it is ended here.
    done.second();
    return Unexpected(store.error());
  }
  std::shared_ptr<cmd::fs::FSObjects> shared = std::move(*store);
  return std::shared_ptr<cmd::ObjectLayer>(
      std::make_shared<vorereroFSObjects>(std::move(shared), backendName, path, std::move(done), std::move(bridge)));
}

}  // namespace vorerero::bridge::router
