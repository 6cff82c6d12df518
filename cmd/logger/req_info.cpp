/*
 * Stores one request's record in a Context and guards its tag list. SetReqInfo wraps the record in
 * a shared_ptr, so the readers of that context share a single TagList, whose mutex covers each
 * access.
 */
#include "cmd/logger/req_info.h"

#include <algorithm>
#include <mutex>

namespace vorerero::logger {

namespace {
const ContextKey<std::shared_ptr<ReqInfo>> kReqInfoKey;
}  // namespace

TagList& TagList::operator=(const TagList& o) {
  if (this == &o) return *this;
  // Copies under o's lock and releases it before taking mu_, so two lists assigned to each other
  // at once cannot deadlock.
  std::vector<KeyVal> copy = o.Get();
  std::unique_lock lock(mu_);
  tags_ = std::move(copy);
  return *this;
}

void TagList::Append(KeyVal kv) {
  std::unique_lock lock(mu_);
  tags_.push_back(std::move(kv));
}

void TagList::Set(KeyVal kv) {
  std::unique_lock lock(mu_);
  // The search and the append share one exclusive lock; otherwise two threads could both miss the
  // key and both add it.
  if (std::ranges::any_of(tags_, [&](const KeyVal& t) { return t.Key == kv.Key; })) return;
  tags_.push_back(std::move(kv));
}

std::vector<KeyVal> TagList::Get() const {
  std::shared_lock lock(mu_);
  return tags_;
}

Context SetReqInfo(const Context& ctx, ReqInfo info) {
  return Context::WithValue(ctx, kReqInfoKey, std::make_shared<ReqInfo>(std::move(info)));
}

std::shared_ptr<ReqInfo> FindReqInfo(const Context& ctx) {
  const std::shared_ptr<ReqInfo>* p = ctx.Value(kReqInfoKey);
  return p ? *p : nullptr;
}

std::shared_ptr<ReqInfo> GetReqInfo(const Context& ctx) {
  if (auto p = FindReqInfo(ctx)) return p;
  return std::make_shared<ReqInfo>();
}

}  // namespace vorerero::logger
