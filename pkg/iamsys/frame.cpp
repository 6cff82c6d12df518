/*
 * Carries a changing operation from Begin through its body to Commit, then runs the record writes
 * and deletes the body queued on its OpTx; a failure up to and including the commit runs the
 * queued undos instead. Reading operations report through readingFailure, which looks for the
 * marks of refused and unlogged before it logs. Both reduce the error to a number with CodeOf. The
 * remaining helpers bound page sizes, turn a denial into an error and build LIKE patterns.
 */
#include "pkg/iamsys/frame.h"

#include "pkg/base/sync.h"

namespace vorerero::iamsys {

const Error ErrPermissionRefused = errors::New("You do not have sufficient access to perform this action.");

APIErrorCode runChanging(const service& s, const Context& ctx, const std::function<Error(OpTx&)>& body,
                         bool logFailure) {
  auto bounded = Context::WithTimeout(Context::Background(), kRecordTimeout);
  const Context& records = bounded.first;
  ScopeGuard release(bounded.second);
  auto fail = [&](const Error& err, const std::vector<std::function<void(const Context&)>>& undos) {
    for (const auto& u : undos) u(records);
    if (logFailure) s.log(err);
    return CodeOf(err);
  };
  auto tx = s.db().Begin(ctx);
  if (!tx) return fail(tx.error(), {});
  OpTx op(*tx);
  if (Error err = body(op)) {
    (void)tx->Rollback();  // the body's failure is what the caller hears of
    return fail(err, op.undos_);
  }
  Error committed = tx->Commit();
  // A renamed user's principals may have changed in the bucket policies.
  s.db().ConfigChanged();
  if (committed) return fail(committed, op.undos_);
  APIErrorCode result = code::kNone;
  // The rows are committed by now, so one failed write does not stop the others; the last
  // failure's code is returned.
  for (const auto& w : op.writes_) {
    if (Error err = w(records)) {
      if (logFailure) s.log(err);
      result = CodeOf(err);
    }
  }
  for (const auto& d : op.deletes_) {
    if (Error err = d(records)) s.log(err);
  }
  return result;
}

namespace {

// The mark of unlogged: the code stays that of the error it wraps.
struct Unlogged {
  Error err;
  std::string Message() const { return err.Message(); }
  Error Unwrap() const { return err; }
};

}  // namespace

Error unlogged(const Error& err) { return Unlogged{err}; }

APIErrorCode readingFailure(const service& s, const Error& err) {
  if (!errors::Is(err, ErrPermissionRefused) && errors::As<Unlogged>(err) == nullptr) s.log(err);
  return CodeOf(err);
}

int64_t adjustMaxItems(int64_t maxItems) {
  if (maxItems < 1) return 100;
  if (maxItems > 1000) return 1000;
  return maxItems;
}

Error checkPermission(const service& s, const Querier& q, const AuthParams& auth, std::string_view action,
                      std::string_view type, std::string_view path, std::string_view name,
                      std::span<const callbackPolicy> callbacks) {
  if (!IamIsAllowed(s, q, auth, action, type, path, name, callbacks)) return refused();
  return {};
}

std::string likePrefix(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    // "/a_b/" becomes "/a\_b/%", so the underscore matches only itself.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

}  // namespace vorerero::iamsys
