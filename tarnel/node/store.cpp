#include "tarnel/node/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/random.h"
#include "tarnel/pkg/cache/block_reader.h"
#include "tarnel/pkg/cache/pb/cache.pb.h"

namespace tarnel::node {

using vorerero::Error;
using vorerero::Result;
using vorerero::Unexpected;
using vorerero::UUID;
namespace errors = vorerero::errors;
namespace fs = std::filesystem;

const Error ErrShardNotFound = errors::New("node: shard not found");
const Error ErrShardCorrupt = errors::New("node: stored shard fails its hashsum");
const Error ErrNoSpace = errors::New("node: no space left on the volume");

namespace {

constexpr size_t kHashSize = 32;

Error ioError(const char* what, const std::string& path) {
  const int err = errno;
  if (err == ENOSPC || err == EDQUOT) return errors::Wrap(ErrNoSpace, fmt::format("node: {} {}", what, path));
  return errors::Errorf("node: {} {}: {}", what, path, std::strerror(err));
}

// A file written through a descriptor of its own, so that its writeback can
// be started before the batch syncs it.
class file {
 public:
  file() = default;
  file(const file&) = delete;
  file& operator=(const file&) = delete;
  ~file() { (void)close(); }

  Error create(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd_ < 0 ? ioError("create", path) : Error();
  }

  Error write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ioError("write", path_);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Starts writing the file's pages without waiting, so that the batch's
  // sync finds them on their way.
  void startWriteback() const { (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

  Error close() {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc != 0 ? ioError("close", path_) : Error();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Every file of the store's filesystem reaches the disk, data and inodes,
// with one flush of the device: the files of a whole batch of commits at
// the cost that one file's fdatasync has. A writeback error of any file
// since the last call fails it, so a batch never publishes a shard whose
// bytes were lost. It also writes what other programs left dirty on the
// same filesystem: a node shares that cost with them.
Error syncFilesystem(int fd, const std::string& dir) { return ::syncfs(fd) != 0 ? ioError("sync", dir) : Error(); }

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Unexpected(ErrShardNotFound);
    return Unexpected(ioError("open", path));
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The digest over a shard's record and its block hashsums.
std::string metaHash(const pb::Metadata& m, std::string_view sums) {
  pb::Metadata plain = m;
  plain.clear_meta_hash();
  std::string bytes;
  plain.SerializeToString(&bytes);
  vorerero::digest::Hasher h(vorerero::digest::Algorithm::kSHA256);
  h.Update(bytes);
  h.Update(sums);
  return h.Sum();
}

ShardMeta fromRecord(const pb::Metadata& m) {
  return {m.object_coder(), m.object_size(), m.shard_index(), m.shard_size(), m.shard_block()};
}

}  // namespace

class ShardStore::upload final : public ShardUpload {
 public:
  upload(ShardStore& store, UUID key, ShardMeta meta) : store_(store), key_(key), meta_(std::move(meta)) {
    const std::string tag = vorerero::encoding::HexEncode(vorerero::random::Bytes(8));
    tmpData_ = store.path(key, "data") + "." + tag + ".tmp";
    tmpSums_ = store.path(key, "sums") + "." + tag + ".tmp";
    tmpMeta_ = store.path(key, "meta") + "." + tag + ".tmp";
  }

  Error open() { return data_.create(tmpData_); }

  ~upload() override {
    if (published_) return;
    (void)data_.close();
    (void)sumsFile_.close();
    (void)metaFile_.close();
    std::error_code ec;  // leftovers of a failed write: nothing to report to
    fs::remove(tmpData_, ec);
    fs::remove(tmpSums_, ec);
    fs::remove(tmpMeta_, ec);
  }

  Error Append(std::string_view data, std::string_view hash) override {
    VORERERO_RETURN_IF_ERROR(data_.write(data));
    sums_.append(hash);
    return {};
  }

  // The three files are written on the caller's thread, then the store
  // syncs them, renames them and syncs their names together with every
  // commit waiting beside this one.
  Error Commit() override {
    pb::Metadata m;
    m.set_object_coder(meta_.coder);
    m.set_object_size(meta_.objectSize);
    m.set_shard_index(meta_.shardIndex);
    m.set_shard_size(meta_.shardSize);
    m.set_shard_block(meta_.shardBlock);
    m.set_meta_hash(metaHash(m, sums_));
    std::string record;
    m.SerializeToString(&record);
    VORERERO_RETURN_IF_ERROR(sumsFile_.create(tmpSums_));
    VORERERO_RETURN_IF_ERROR(sumsFile_.write(sums_));
    VORERERO_RETURN_IF_ERROR(metaFile_.create(tmpMeta_));
    VORERERO_RETURN_IF_ERROR(metaFile_.write(record));
    VORERERO_RETURN_IF_ERROR(closeFiles());
    return store_.publish(*this);
  }

 private:
  // Closed with their writeback started: the batch's sync waits for it.
  Error closeFiles() {
    const std::initializer_list<file*> files{&data_, &sumsFile_, &metaFile_};
    if (store_.sync_) {
      for (const file* f : files) f->startWriteback();
    }
    for (file* f : files) VORERERO_RETURN_IF_ERROR(f->close());
    return {};
  }

 public:
  // The renames, the record's last: the shard exists from there on. The
  // caller holds the key's files lock.
  const UUID& key() const { return key_; }

  Error rename() {
    std::error_code ec;
    fs::rename(tmpData_, store_.path(key_, "data"), ec);
    if (!ec) fs::rename(tmpSums_, store_.path(key_, "sums"), ec);
    if (!ec) fs::rename(tmpMeta_, store_.path(key_, "meta"), ec);
    if (ec) return errors::Errorf("node: commit {}: {}", key_.String(), ec.message());
    published_ = true;
    return {};
  }
  bool published() const { return published_; }

 private:
  ShardStore& store_;
  UUID key_;
  ShardMeta meta_;
  std::string tmpData_, tmpSums_, tmpMeta_;
  file data_, sumsFile_, metaFile_;
  std::string sums_;
  bool published_ = false;
};

namespace {

class storedShard final : public StoredShard {
 public:
  storedShard(ShardMeta meta, std::string sums, std::ifstream data)
      : meta_(std::move(meta)), sums_(std::move(sums)), data_(std::move(data)) {}

  const ShardMeta& meta() const override { return meta_; }

  Error block(int64_t s, std::string& out) override {
    const int64_t b = meta_.shardBlock;
    const int64_t off = s * b;
    if (s < 0 || off > meta_.shardSize || static_cast<size_t>(s + 1) * kHashSize > sums_.size()) {
      return ErrShardCorrupt;
    }
    out.resize(static_cast<size_t>(std::min(b, meta_.shardSize - off)));
    data_.clear();
    data_.seekg(off);
    data_.read(out.data(), static_cast<std::streamsize>(out.size()));
    if (data_.gcount() != static_cast<std::streamsize>(out.size())) {
      data_.clear();
      return ErrShardCorrupt;
    }
    const cache::BlockHash sum = hasher_.Sum(out, static_cast<uint64_t>(s));
    if (sums_.compare(static_cast<size_t>(s) * kHashSize, kHashSize, sum.data(), sum.size()) != 0) {
      return ErrShardCorrupt;
    }
    return {};
  }

 private:
  ShardMeta meta_;
  std::string sums_;
  std::ifstream data_;
  cache::BlockHasher hasher_;
};

}  // namespace

namespace {

// The files a crash left that no shard owns, before anything is served (no
// write or removal is in flight): every temporary file, and a shard's data
// or hashsums without its record. The record is published last and removed
// first, so a key without one was cut short in its commit or its removal
// and was never, or is no longer, a committed shard.
Error removeLeftovers(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path& p = entry.path();
    const fs::path ext = p.extension();
    if (ext == ".tmp") {
      stale.push_back(p);
    } else if ((ext == ".data" || ext == ".sums") && UUID::Parse(p.stem().string())) {
      fs::path record = p;
      record.replace_extension(".meta");
      std::error_code missing;
      if (!fs::exists(record, missing) && !missing) stale.push_back(p);
    }
  }
  if (ec) return errors::Errorf("node: list {}: {}", dir, ec.message());
  for (const fs::path& p : stale) {
    fs::remove(p, ec);
    if (ec) return errors::Errorf("node: remove {}: {}", p.string(), ec.message());
  }
  return {};
}

// A shard's files live in the subdirectory named by its key's first two
// hex digits: creates, renames and unlinks lock their directory, and with
// one directory for the whole store every commit and removal of a busy
// node queued on that one lock.
constexpr unsigned kSubdirs = 256;
std::string subdirName(unsigned i) { return fmt::format("{:02x}", i); }
// The subdirectory of a shard's file, by its name (the key's text first).
std::string_view subdirOf(std::string_view fileName) { return fileName.substr(0, 2); }

// The subdirectories, made where missing, and the shards of a store that
// kept them all in its top directory moved into them (the temporary files
// of that layout are leftovers). Only renames and removals of temporary
// files: a move cut short by a crash is taken up again at the next start.
// True when anything changed.
Result<bool> prepareLayout(const std::string& dir) {
  bool changed = false;
  std::error_code ec;
  for (unsigned i = 0; i < kSubdirs; ++i) {
    changed = fs::create_directory(dir + "/" + subdirName(i), ec) || changed;
    if (ec) return Unexpected(errors::Errorf("node: create {}/{}: {}", dir, subdirName(i), ec.message()));
  }
  std::vector<fs::path> flat;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path& p = entry.path();
    if (entry.is_directory(ec)) continue;
    const fs::path ext = p.extension();
    if (ext == ".tmp" || ((ext == ".data" || ext == ".sums" || ext == ".meta") && UUID::Parse(p.stem().string()))) {
      flat.push_back(p);
    }
  }
  if (ec) return Unexpected(errors::Errorf("node: list {}: {}", dir, ec.message()));
  // The records last, so a key is never left with a record here and its
  // data there by a cut.
  std::stable_partition(flat.begin(), flat.end(), [](const fs::path& p) { return p.extension() != ".meta"; });
  for (const fs::path& p : flat) {
    if (p.extension() == ".tmp") {
      fs::remove(p, ec);
    } else {
      const std::string name = p.filename().string();
      fs::rename(p, fs::path(dir) / subdirOf(name) / name, ec);
    }
    if (ec) return Unexpected(errors::Errorf("node: move {}: {}", p.string(), ec.message()));
    changed = true;
  }
  for (unsigned i = 0; i < kSubdirs; ++i) VORERERO_RETURN_IF_ERROR(removeLeftovers(dir + "/" + subdirName(i)));
  return changed;
}

}  // namespace

Result<std::unique_ptr<ShardStore>> ShardStore::Open(std::string dir, bool sync) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Unexpected(errors::Errorf("node: create {}: {}", dir, ec.message()));
  // Another store of the directory (a node still draining while its
  // successor starts) may be between a commit's renames: what it has
  // published so far is not a leftover.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(ioError("open", dir));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    Error e = held ? errors::Errorf("node: {} is in use by another node", dir) : ioError("lock", dir);
    ::close(fd);
    return Unexpected(e);
  }
  auto changed = prepareLayout(dir);
  Error e = changed ? Error() : changed.error();
  if (!e && *changed && sync) e = syncFilesystem(fd, dir);
  if (e) {
    ::close(fd);
    return Unexpected(e);
  }
  return std::unique_ptr<ShardStore>(new ShardStore(std::move(dir), sync, fd));
}

ShardStore::~ShardStore() { ::close(lockFd_); }

std::mutex& ShardStore::filesLock(const UUID& key) {
  const auto& b = key.bytes();
  const std::string_view bytes(reinterpret_cast<const char*>(b.data()), b.size());
  return fileLocks_[std::hash<std::string_view>{}(bytes) % kFileLocks];
}

std::string ShardStore::path(const UUID& key, const char* kind) const {
  const std::string name = key.String();
  return fmt::format("{}/{}/{}.{}", dir_, subdirOf(name), name, kind);
}

Result<std::unique_ptr<ShardUpload>> ShardStore::Begin(const UUID& key, const ShardMeta& meta) {
  auto u = std::make_unique<upload>(*this, key, meta);
  VORERERO_RETURN_IF_ERROR(u->open());
  return std::unique_ptr<ShardUpload>(std::move(u));
}

// Group commit, pipelined: a commit whose files are written and that finds
// no leader leads rounds. A round takes every commit waiting at its start
// and the previous round's renamed ones, syncs the filesystem once (the
// waiting commits' files and the renamed commits' names: `syncfs` writes
// both), answers the renamed commits, and renames the waiting ones into
// place, which the next round's sync makes lasting. So each shard's files
// last before its record is named and its name lasts before its commit
// answers, at one device flush per round in a steady stream (two for a
// commit that comes alone) instead of four per shard. The renamed commits
// are answered as soon as the sync is done. A leader stops once its own
// commit is answered; a commit still waiting then leads.
struct ShardStore::pending {
  upload* u;
  Error err;
  bool done = false;
};

Error ShardStore::publish(upload& u) {
  pending self{&u};
  std::unique_lock lock(commitMu_);
  queue_.push_back(&self);
  for (;;) {
    commitCv_.wait(lock, [&] { return self.done || !leading_; });
    if (self.done) return self.err;
    leading_ = true;
    std::vector<pending*> batch, named;
    batch.swap(queue_);
    named.swap(renamed_);
    lock.unlock();
    {
      // However the round ends, even by an exception, its commits are
      // answered or carried on and the next round may lead: a stuck leader
      // would stall every commit.
      struct handOver {
        ShardStore& store;
        std::vector<pending*>& batch;
        std::vector<pending*>& named;
        ~handOver() {
          {
            std::lock_guard relock(store.commitMu_);
            const bool thrown = std::uncaught_exceptions() > 0;
            for (pending* p : named) {
              if (thrown && !p->err) p->err = errors::New("node: commit not published");
              p->done = true;
            }
            for (pending* p : batch) {
              if (thrown && !p->err) p->err = errors::New("node: commit not published");
              if (p->err || !p->u->published() || !store.sync_) {
                p->done = true;
              } else {
                store.renamed_.push_back(p);  // its name lasts with the next round's sync
              }
            }
            store.leading_ = false;
          }
          store.commitCv_.notify_all();
        }
      } handover{*this, batch, named};
      publishRound(batch, named);
    }  // handover has run: the round is answered or carried on
    lock.lock();
  }
}

void ShardStore::publishRound(const std::vector<pending*>& batch, std::vector<pending*>& named) {
  if (sync_) {
    Error e = syncFilesystem(lockFd_, dir_);
    if (!e) batches_.fetch_add(1, std::memory_order_relaxed);
    // The renamed commits are answered before this round's renames: their
    // threads may return at once, so they leave `named` here.
    {
      std::lock_guard lock(commitMu_);
      for (pending* p : named) {
        p->err = e;
        p->done = true;
      }
    }
    commitCv_.notify_all();
    named.clear();
    if (e) {
      for (pending* p : batch) p->err = e;
      return;
    }
  }
  for (pending* p : batch) {
    std::lock_guard lock(filesLock(p->u->key()));
    p->err = p->u->rename();
  }
}

Result<std::unique_ptr<StoredShard>> ShardStore::Get(const UUID& key) {
  // Once open, the files stay readable whatever happens to their names.
  std::unique_lock lock(filesLock(key));
  VORERERO_TRY(auto record, readFile(path(key, "meta")));
  pb::Metadata m;
  if (!m.ParseFromString(record)) return Unexpected(ErrShardCorrupt);
  std::ifstream data(path(key, "data"), std::ios::binary);
  auto sums = readFile(path(key, "sums"));
  lock.unlock();
  if (!data || !sums) return Unexpected(ErrShardCorrupt);
  if (m.meta_hash() != metaHash(m, *sums) || m.shard_block() <= 0) return Unexpected(ErrShardCorrupt);
  return std::unique_ptr<StoredShard>(std::make_unique<storedShard>(fromRecord(m), *std::move(sums), std::move(data)));
}

Error ShardStore::Verify(const UUID& key) {
  VORERERO_TRY(auto shard, Get(key));
  const ShardMeta& m = shard->meta();
  std::string buf;
  for (int64_t s = 0; s * m.shardBlock <= m.shardSize; ++s) {
    if (Error e = shard->block(s, buf)) return e;
  }
  return {};
}

Error ShardStore::Remove(const UUID& key) {
  std::lock_guard lock(filesLock(key));
  for (const char* kind : {"meta", "data", "sums"}) {
    std::error_code ec;
    fs::remove(path(key, kind), ec);
    if (ec) return errors::Errorf("node: remove {}: {}", path(key, kind), ec.message());
  }
  return {};
}

Result<std::vector<UUID>> ShardStore::List() {
  std::vector<UUID> keys;
  for (unsigned i = 0; i < kSubdirs; ++i) {
    const std::string sub = dir_ + "/" + subdirName(i);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sub, ec)) {
      const fs::path p = entry.path();
      if (p.extension() != ".meta") continue;
      if (auto key = UUID::Parse(p.stem().string())) keys.push_back(*key);
    }
    if (ec) return Unexpected(errors::Errorf("node: list {}: {}", sub, ec.message()));
  }
  return keys;
}

Result<Space> ShardStore::Usage() {
  struct statvfs s {};
  if (statvfs(dir_.c_str(), &s) != 0) return Unexpected(ioError("statvfs", dir_));
  return Space{uint64_t{s.f_blocks} * s.f_frsize, uint64_t{s.f_bavail} * s.f_frsize, uint64_t{s.f_bfree} * s.f_frsize};
}

}  // namespace tarnel::node
