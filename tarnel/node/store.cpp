#include "tarnel/node/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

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

// A file written through a descriptor of its own, so that it can be synced.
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

  // The data reaches the disk (not the times: nothing reads them).
  Error sync() { return ::fdatasync(fd_) != 0 ? ioError("sync", path_) : Error(); }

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

Error writeFile(const std::string& path, std::string_view data, bool sync) {
  file f;
  VORERERO_RETURN_IF_ERROR(f.create(path));
  VORERERO_RETURN_IF_ERROR(f.write(data));
  if (sync) VORERERO_RETURN_IF_ERROR(f.sync());
  return f.close();
}

// The renames of a commit last once the directory that holds them does.
Error syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ioError("open", dir);
  const int rc = ::fsync(fd);
  Error e = rc != 0 ? ioError("sync", dir) : Error();
  ::close(fd);
  return e;
}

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

class upload final : public ShardUpload {
 public:
  upload(const ShardStore& store, std::mutex& filesMu, UUID key, ShardMeta meta, bool sync)
      : store_(store), filesMu_(filesMu), key_(key), meta_(std::move(meta)), sync_(sync) {
    const std::string tag = vorerero::encoding::HexEncode(vorerero::random::Bytes(8));
    tmpData_ = store.path(key, "data") + "." + tag + ".tmp";
    tmpSums_ = store.path(key, "sums") + "." + tag + ".tmp";
    tmpMeta_ = store.path(key, "meta") + "." + tag + ".tmp";
  }

  Error open() { return data_.create(tmpData_); }

  ~upload() override {
    if (committed_) return;
    (void)data_.close();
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

  // Every file reaches the disk before its rename, and the renames before
  // the answer: the node acknowledges a shard only once it lasts.
  Error Commit() override {
    if (sync_) VORERERO_RETURN_IF_ERROR(data_.sync());
    VORERERO_RETURN_IF_ERROR(data_.close());
    if (Error e = writeFile(tmpSums_, sums_, sync_)) return e;
    pb::Metadata m;
    m.set_object_coder(meta_.coder);
    m.set_object_size(meta_.objectSize);
    m.set_shard_index(meta_.shardIndex);
    m.set_shard_size(meta_.shardSize);
    m.set_shard_block(meta_.shardBlock);
    m.set_meta_hash(metaHash(m, sums_));
    std::string record;
    m.SerializeToString(&record);
    if (Error e = writeFile(tmpMeta_, record, sync_)) return e;
    std::error_code ec;
    std::lock_guard lock(filesMu_);
    fs::rename(tmpData_, store_.path(key_, "data"), ec);
    if (!ec) fs::rename(tmpSums_, store_.path(key_, "sums"), ec);
    if (!ec) fs::rename(tmpMeta_, store_.path(key_, "meta"), ec);  // the shard exists from here on
    if (ec) return errors::Errorf("node: commit {}: {}", key_.String(), ec.message());
    committed_ = true;
    if (sync_) return syncDir(store_.dir());
    return {};
  }

 private:
  const ShardStore& store_;
  std::mutex& filesMu_;
  UUID key_;
  ShardMeta meta_;
  bool sync_;
  std::string tmpData_, tmpSums_, tmpMeta_;
  file data_;
  std::string sums_;
  bool committed_ = false;
};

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

Result<std::unique_ptr<ShardStore>> ShardStore::Open(std::string dir, bool sync) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Unexpected(errors::Errorf("node: create {}: {}", dir, ec.message()));
  // No write is in flight yet: every temporary file is a crashed write's.
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".tmp") stale.push_back(entry.path());
  }
  if (ec) return Unexpected(errors::Errorf("node: list {}: {}", dir, ec.message()));
  for (const fs::path& p : stale) {
    fs::remove(p, ec);
    if (ec) return Unexpected(errors::Errorf("node: remove {}: {}", p.string(), ec.message()));
  }
  return std::unique_ptr<ShardStore>(new ShardStore(std::move(dir), sync));
}

std::string ShardStore::path(const UUID& key, const char* kind) const { return dir_ + "/" + key.String() + "." + kind; }

Result<std::unique_ptr<ShardUpload>> ShardStore::Begin(const UUID& key, const ShardMeta& meta) {
  auto u = std::make_unique<upload>(*this, filesMu_, key, meta, sync_);
  VORERERO_RETURN_IF_ERROR(u->open());
  return std::unique_ptr<ShardUpload>(std::move(u));
}

Result<std::unique_ptr<StoredShard>> ShardStore::Get(const UUID& key) {
  // Once open, the files stay readable whatever happens to their names.
  std::unique_lock lock(filesMu_);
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
  std::lock_guard lock(filesMu_);
  for (const char* kind : {"meta", "data", "sums"}) {
    std::error_code ec;
    fs::remove(path(key, kind), ec);
    if (ec) return errors::Errorf("node: remove {}: {}", path(key, kind), ec.message());
  }
  return {};
}

Result<std::vector<UUID>> ShardStore::List() {
  std::vector<UUID> keys;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const fs::path p = entry.path();
    if (p.extension() != ".meta") continue;
    if (auto key = UUID::Parse(p.stem().string())) keys.push_back(*key);
  }
  if (ec) return Unexpected(errors::Errorf("node: list {}: {}", dir_, ec.message()));
  return keys;
}

Result<Space> ShardStore::Usage() {
  struct statvfs s {};
  if (statvfs(dir_.c_str(), &s) != 0) return Unexpected(ioError("statvfs", dir_));
  return Space{uint64_t{s.f_blocks} * s.f_frsize, uint64_t{s.f_bavail} * s.f_frsize, uint64_t{s.f_bfree} * s.f_frsize};
}

}  // namespace tarnel::node
