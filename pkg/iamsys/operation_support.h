// What the operation bodies share: the started service, the first failing
// argument check, output records of users and pages of listings.
#pragma once

#include <initializer_list>
#include <memory>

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

// Removes the user's login profile: the row now, the password record after
// the commit.
Error deleteLoginProfile(OpTx& op, const models::UserModel& user);

}  // namespace vorerero::iamsys
