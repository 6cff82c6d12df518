#include "pkg/pdb/config_cache.h"

namespace vorerero::pdb {

namespace {

// The statement with its bound values, each length-prefixed so that no two
// different calls share a key.
std::string entryKey(std::string_view sql, std::span<const Param> params) {
  std::string key(sql);
  for (const Param& p : params) {
    key.push_back('\0');
    key += std::to_string(p.Type());
    key.push_back(p.Binary() ? 'b' : 't');
    if (p.IsNull()) {
      key.push_back('N');
      continue;
    }
    key += std::to_string(p.Value()->size());
    key.push_back(':');
    key += *p.Value();
  }
  return key;
}

}  // namespace

void ConfigCache::dropLocked() {
  entries_.clear();
  ++generation_;
}

void ConfigCache::Invalidate() {
  std::lock_guard lock(mu_);
  dropLocked();
  version_.reset();
}

std::optional<uint64_t> ConfigCache::validate(const Context& ctx, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (checking_) {
      cv_.wait(lock, [&] { return !checking_; });
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (version_ && now - checkedAt_ < options_.CheckInterval) return generation_;
    checking_ = true;
    const uint64_t before = generation_;
    lock.unlock();
    // Read after `now`, so the version holds every change committed before it.
    auto rows = pool_.Query(ctx, "SELECT version FROM config_version");
    Result<int64_t> version = Unexpected(ErrNoRows);
    if (rows && !rows->empty()) version = (*rows)[0].Get<int64_t>(0);
    lock.lock();
    checking_ = false;
    cv_.notify_all();
    if (!version) {
      dropLocked();
      version_.reset();
      return std::nullopt;
    }
    // An Invalidate during the look may stand for a commit after it began.
    if (generation_ != before) continue;
    if (version_ != *version) {
      dropLocked();
      version_ = *version;
    }
    checkedAt_ = now;
    return generation_;
  }
}

Result<Rows> ConfigCache::Query(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  std::string key = entryKey(sql, params);
  std::optional<uint64_t> generation;
  {
    std::unique_lock lock(mu_);
    generation = validate(ctx, lock);
    if (generation) {
      if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    }
  }
  VORERERO_TRY(Rows rows, pool_.QueryParams(ctx, sql, params));
  if (!generation) return rows;
  std::lock_guard lock(mu_);
  // Rows read before a drop may be older than the change that caused it.
  if (generation_ != *generation) return rows;
  if (entries_.size() >= options_.MaxEntries) dropLocked();
  entries_.emplace(std::move(key), rows);
  return rows;
}

}  // namespace vorerero::pdb
