/*
 * Keeps one open handle per path for readers in a map, while Write and Create open a separate
 * locked file on each call and leave the map alone. Open searches the map, opens the file with the
 * mutex released, then searches again before storing its handle. Close takes one reader off and
 * drops the entry once the handle reports itself closed. pooledReader ties one Open to one Close,
 * and keeps a plain pointer to the pool, which must outlive it.
 */
#include "cmd/fs/io_pool.h"

#include <fcntl.h>

#include "cmd/errors/storage_errors.h"
#include "cmd/fs/fs_primitives.h"
#include "cmd/logger/logger.h"
#include "pkg/lock/path_error.h"

namespace vorerero::cmd::fs {

std::shared_ptr<lock::RLockedFile> fsIOPool::lookupToRead(const std::string& path) {
  auto it = readersMap_.find(path);
  if (it == readersMap_.end() || !it->second) return nullptr;
  // Close erases a closed handle under the same mutex, so finding one here is unexpected. It is
  // logged and dropped, and the null result makes Open open the file anew.
  if (it->second->IsClosed()) {
    logger::ReqInfo info;
    info.AppendTags("path", path);
    logger::LogIf(logger::SetReqInfo(Context::Background(), std::move(info)), errUnexpected);
    readersMap_.erase(it);
    return nullptr;
  }
  // Counted while mu_ is held, so a concurrent Close cannot end the last reader between the lookup
  // and the count.
  it->second->IncLockRef();
  return it->second;
}

Result<std::shared_ptr<lock::RLockedFile>> fsIOPool::Open(const std::string& path) {
  if (Error err = checkPathLength(path)) return Unexpected(err);
  {
    std::lock_guard lock(mu_);
    if (auto f = lookupToRead(path)) return f;
  }
  // Opened without mu_, because this can wait for a writer's file lock and would otherwise stall
  // the pool for all other paths.
  auto opened = lock::RLockedOpenFile(path);
  if (!opened) {
    const Error& err = opened.error();
    if (lock::IsNotExist(err)) return Unexpected(errFileNotFound);
    if (lock::IsPermission(err) || lock::IsNotDir(err)) return Unexpected(errFileAccessDenied);
    if (lock::IsDir(err)) return Unexpected(errIsNotRegular);
    return Unexpected(err);
  }
  std::lock_guard lock(mu_);
  if (auto f = lookupToRead(path)) {
    // Another first reader won; ours goes.
    (void)(*opened)->Close();
    return f;
  }
  // Only readers that find the handle in the map call IncLockRef; the one that stores it does not.
  readersMap_[path] = *opened;
  return *opened;
}

Error fsIOPool::Close(const std::string& path) {
  if (Error err = checkPathLength(path)) return err;
  std::lock_guard lock(mu_);
  auto it = readersMap_.find(path);
  if (it == readersMap_.end()) return {};
  (void)it->second->Close();
  if (it->second->IsClosed()) readersMap_.erase(it);
  return {};
}

// Without O_CREAT a missing file is an error here, errFileNotFound, where Create would make it.
Result<lock::LockedFile> fsIOPool::Write(const std::string& path) {
  if (Error err = checkPathLength(path)) return Unexpected(err);
  auto f = lock::LockedOpenFile(path, O_RDWR, 0666);
  if (!f) {
    const Error& err = f.error();
    if (lock::IsNotExist(err)) return Unexpected(errFileNotFound);
    if (lock::IsPermission(err)) return Unexpected(errFileAccessDenied);
    if (lock::IsDir(err)) return Unexpected(errIsNotRegular);
    return Unexpected(err);
  }
  return f;
}

Result<lock::LockedFile> fsIOPool::Create(const std::string& path, bool sync) {
  if (Error err = checkPathLength(path)) return Unexpected(err);
  // At most two rounds: a missing parent in round 0 starts round 1, and in round 1 it becomes
  // errFileAccessDenied.
  for (int attempt = 0;; ++attempt) {
    if (Error err = mkdirAll(slashDir(path), 0777, sync)) return Unexpected(err);
    auto f = lock::LockedOpenFile(path, O_RDWR | O_CREAT, 0666);
    if (f) {
      // A file made here must not vanish in a crash after its first write.
      VORERERO_TRY(auto st, f->Stat());
      // Size 0 stands for "perhaps just made"; a file that was already there but empty gets the
      // directory sync too.
      if (sync && st.st_size == 0) {
        if (Error err = syncDir(slashDir(path))) return Unexpected(err);
      }
      return f;
    }
    const Error& err = f.error();
    // A concurrent pruning removed the parent we just made: once more.
    if (lock::IsNotExist(err) && attempt == 0) continue;
    if (lock::IsPermission(err) || lock::IsNotDir(err) || lock::IsNotExist(err)) {
      return Unexpected(errFileAccessDenied);
    }
    if (lock::IsDir(err)) return Unexpected(errIsNotRegular);
    return Unexpected(err);
  }
}

size_t fsIOPool::size() const {
  std::lock_guard lock(mu_);
  return readersMap_.size();
}

pooledReader& pooledReader::operator=(pooledReader&& o) noexcept {
  if (this != &o) {
    // The reader held so far goes back to its pool first, or its count would never drop. The move
    // leaves o.file_ null, which turns o's own Release into a no-op.
    Release();
    pool_ = o.pool_;
    path_ = std::move(o.path_);
    file_ = std::move(o.file_);
    o.pool_ = nullptr;
  }
  return *this;
}

void pooledReader::Release() {
  if (!file_) return;
  // A null file_ marks the reader as given back, so a second Release, or the destructor after one,
  // does not call Close again.
  file_.reset();
  (void)pool_->Close(path_);
}

Result<pooledReader> openPooled(fsIOPool& pool, const std::string& path) {
  VORERERO_TRY(auto f, pool.Open(path));
  return pooledReader(&pool, path, std::move(f));
}

}  // namespace vorerero::cmd::fs
