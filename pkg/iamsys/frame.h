// The frame every IAM operation runs in. A changing operation runs its whole
// body as one transaction without retry; secret and password records it
// replaces or deletes are written only after the commit, and one it stores
// inside the body is removed again when the operation does not commit.
// Every failure is logged once and reduced to its code.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "pkg/iamsys/decision.h"
#include "pkg/iamsys/errors.h"
#include "pkg/iamsys/querier.h"
#include "pkg/iamsys/service.h"

namespace vorerero::iamsys {

// The cause of a refused permission check (code 164).
extern const Error ErrPermissionRefused;
inline Error refused() { return ServiceError{code::kAccessDenied, ErrPermissionRefused}; }
inline Error codeError(APIErrorCode c) { return ServiceError{c, {}}; }

class OpTx {
 public:
  explicit OpTx(pdb::Tx& tx) : q_(tx) {}
  const Querier& q() const { return q_; }
  const Context& ctx() const { return q_.ctx(); }

  // The three below run on a context of their own (recordContext), not the
  // request's: a caller that went away, often the reason a commit failed,
  // must not leave the records out of step with the rows.

  // A record write after the commit; its failure fails the operation.
  void afterCommit(std::function<Error(const Context&)> write) { writes_.push_back(std::move(write)); }
  // A record delete after the commit; its failure is logged only (the rows
  // are gone, so nothing reaches the record any more).
  void afterCommitDelete(std::function<Error(const Context&)> del) { deletes_.push_back(std::move(del)); }
  // Undoes a record stored inside the body when the operation does not commit.
  void onAbort(std::function<void(const Context&)> undo) { undos_.push_back(std::move(undo)); }

 private:
  friend APIErrorCode runChanging(const service& s, const Context& ctx, const std::function<Error(OpTx&)>& body,
                                  bool logFailure);
  Querier q_;
  std::vector<std::function<Error(const Context&)>> writes_, deletes_;
  std::vector<std::function<void(const Context&)>> undos_;
};

// Where the record writes and undos of an operation run: independent of the
// request, bounded in time.
inline constexpr std::chrono::seconds kRecordTimeout{30};

// Begin, body, commit; the failure's code (5 for one without a code).
APIErrorCode runChanging(const service& s, const Context& ctx, const std::function<Error(OpTx&)>& body,
                         bool logFailure = true);

// A reading operation's result: a refused permission and a failure marked
// unlogged are answered without a log entry, every other failure is logged.
APIErrorCode readingFailure(const service& s, const Error& err);

// err, with its code, marked to be answered without a log entry.
Error unlogged(const Error& err);

// 100 below 1, 1000 above 1000.
int64_t adjustMaxItems(int64_t maxItems);

// The IAM permission check inside an operation: refused() when denied.
Error checkPermission(const service& s, const Querier& q, const AuthParams& auth, std::string_view action,
                      std::string_view type, std::string_view path, std::string_view name,
                      std::span<const callbackPolicy> callbacks = {});

// LIKE pattern of everything starting with prefix ("%", "_" and "\" escaped).
std::string likePrefix(std::string_view prefix);

}  // namespace vorerero::iamsys
