// What the operations share: the frames they run in (the started service,
// the first failing argument check, the querier or transaction, the failure
// reduced to its code), output records of users and pages of listings.
#pragma once

#include <concepts>
#include <initializer_list>
#include <memory>
#include <type_traits>

#include "pkg/iamsys/frame.h"
#include "pkg/iamsys/loaders.h"
#include "pkg/iamsys/operations.h"

namespace vorerero::iamsys {

// The first code that is not 0.
inline APIErrorCode firstFailure(std::initializer_list<APIErrorCode> codes) {
  for (APIErrorCode c : codes) {
    if (c != code::kNone) return c;
  }
  return code::kNone;
}

// The frame of a reading operation: the service must be started and every
// argument check pass (the first failing code is the answer); body(service,
// querier) then runs outside a transaction and returns the output. Its
// failure is answered with the failure's code, logged as readingFailure says.
template <class F>
auto reading(const Context& ctx, std::initializer_list<APIErrorCode> checks, F&& body) {
  using Out = typename std::invoke_result_t<F&, const service&, const Querier&>::value_type;
  auto s = current();
  if (!s) return Answer<Out>{.Code = code::kNotStarted};
  if (APIErrorCode c = firstFailure(checks)) return Answer<Out>{.Code = c};
  Querier q(ctx, s->db());
  auto out = body(*s, q);
  if (!out) return Answer<Out>{.Code = readingFailure(*s, out.error())};
  return Answer<Out>{std::move(*out), code::kNone};
}

// The frame of a changing operation: the same checks, then body(service, op)
// in runChanging. A body returning Error gives the code; one returning a
// Result<T> gives an Answer<T> whose output is kept only when the whole
// operation (records after the commit included) succeeded.
template <class F>
auto changing(const Context& ctx, std::initializer_list<APIErrorCode> checks, F&& body, bool logFailure = true) {
  using R = std::invoke_result_t<F&, const service&, OpTx&>;
  if constexpr (std::same_as<R, Error>) {
    auto s = current();
    if (!s) return code::kNotStarted;
    if (APIErrorCode c = firstFailure(checks)) return c;
    return runChanging(
        *s, ctx, [&](OpTx& op) { return body(*s, op); }, logFailure);
  } else {
    using Out = typename R::value_type;
    auto s = current();
    if (!s) return Answer<Out>{.Code = code::kNotStarted};
    if (APIErrorCode c = firstFailure(checks)) return Answer<Out>{.Code = c};
    Answer<Out> out;
    out.Code = runChanging(
        *s, ctx,
        [&](OpTx& op) -> Error {
          VORERERO_TRY(out.Output, body(*s, op));
          return {};
        },
        logFailure);
    if (out.Code != code::kNone) out.Output.reset();
    return out;
  }
}

// The listing's rows past the marker, n + 1 at most, made into a page:
// truncated when n + 1 came back, the marker then the last kept key.
template <class T, class Page>
void fillPage(std::vector<T>& entries, int64_t n, Page& page, const std::function<std::string(const T&)>& keyOf) {
  page.IsTruncated = static_cast<int64_t>(entries.size()) > n;
  if (page.IsTruncated) {
    entries.resize(static_cast<size_t>(n));
    page.Marker = keyOf(entries.back());
  } else {
    page.Marker.clear();
  }
}

// A user as the listings and reads show it; the boundary only when given.
Result<UserOutput> userOutput(const Querier& q, const models::UserModel& user, const std::string& boundaryArn = "");

// The user's inline policy of that name (50 when none).
Result<models::UserPolicyModel> loadUserPolicy(const Querier& q, const models::UserModel& user,
                                               const std::string& name);

// Where an owner's inline policies live: the table, its owner column, the
// limit on their total size and the code of a document past it.
struct inlinePolicies {
  std::string_view table;
  std::string_view ownerColumn;
  int64_t maxBytes;
  APIErrorCode tooLarge;
};

// Stores the owner's inline policy of that name, replacing one there is.
Error putInlinePolicy(const Querier& q, const inlinePolicies& where, const UUID& owner, const std::string& name,
                      const std::string& document);

// The owner's inline policy names after the marker, limit at most.
Result<std::vector<std::string>> inlinePolicyNames(const Querier& q, const inlinePolicies& where, const UUID& owner,
                                                   const std::string& marker, int64_t limit);

// Removes the user's login profile: the row now, the password record after
// the commit.
Error deleteLoginProfile(OpTx& op, const models::UserModel& user);

}  // namespace vorerero::iamsys
