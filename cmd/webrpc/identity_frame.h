// What the identity methods share: the caller they act for, the console's
// entries of users, groups and policies, and the batch reply. The identity
// store decides every permission itself; these add no check of their own.
// Thread safety: any thread; nothing is kept between calls.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/webrpc/frame.h"
#include "pkg/base/context.h"
#include "pkg/iamsys/operations.h"
#include "pkg/iamsys/policy_operations.h"

namespace vorerero::cmd::webrpc {

// The request context named after the method, and the caller as the
// identity store takes it.
struct identityCall {
  Context ctx;
  iamsys::AuthParams auth;
};
// The caller of method, or its JSON-RPC error: the S3 row's status and
// description (401 "You are not authorized to perform this operation" for
// a console token that does not verify).
std::expected<identityCall, jsonRPCError> identifyCaller(Call& c, const std::string& method);

// The JSON-RPC error of a failed store operation (getJSON2FromIAMError).
std::unexpected<jsonRPCError> iamFailed(iamsys::APIErrorCode code);
// The message alone of code's descriptor (code 5's outside the table).
std::string iamWarning(iamsys::APIErrorCode code);

// The console's entries of the store's outputs.
nlohmann::ordered_json userEntry(const iamsys::UserOutput& u);
nlohmann::ordered_json groupEntry(const iamsys::GroupOutput& g);
nlohmann::ordered_json managedPolicyEntry(const iamsys::PolicyOutput& p);
nlohmann::ordered_json inlinePolicyEntry(const std::string& name, const std::string& document);

// entry(x) for each x, as a list; null for none when nullWhenEmpty.
template <class T, class F>
nlohmann::ordered_json entries(const std::vector<T>& xs, F entry, bool nullWhenEmpty) {
  if (xs.empty() && nullWhenEmpty) return nullptr;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const T& x : xs) list.push_back(entry(x));
  return list;
}

// A batch: op over items in order, each done one appended to done, the
// first failure (its element and warning) ending it. The reply holds
// doneKey, failKey and "warning".
nlohmann::ordered_json runBatch(const std::vector<std::string>& items, nlohmann::ordered_json done, const char* doneKey,
                                const char* failKey, const std::function<iamsys::APIErrorCode(const std::string&)>& op);

// Where the policies of a user or a group come from: its inline names (a
// page of at most maxItems), one inline document, and its attached managed
// policies (a page of at most maxItems).
struct ownerPolicySources {
  std::function<iamsys::Answer<iamsys::ListEmbeddedPoliciesOutput>(int64_t maxItems)> inlineNames;
  std::function<iamsys::Answer<std::string>(const std::string& name)> inlineDocument;
  std::function<iamsys::Answer<iamsys::ListAttachedPoliciesOutput>(int64_t maxItems)> attached;
};
// {"policies", "isTruncated"}: the inline entries, then the managed ones
// of the attached listing, whose flag is the reply's. maxItems 0 is the
// store's default page for both; otherwise the attached listing gets what
// the inline names left, and at least 1.
Reply ownerPolicies(const identityCall& call, int64_t maxItems, const ownerPolicySources& from);

// The items of every page of a listing (page(marker) answers the page
// after marker) whose name holds needle, case-sensitive; the next page is
// asked from the marker of the last while pages are truncated. The first
// failing page's code ends it.
template <class Output, class Item>
iamsys::Answer<std::vector<Item>> searchByName(
    const std::function<iamsys::Answer<Output>(const std::string& marker)>& page, std::vector<Item> Output::*items,
    std::string Item::*name, const std::string& needle) {
  std::vector<Item> kept;
  std::string marker;
  while (true) {
    iamsys::Answer<Output> a = page(marker);
    if (a.Code != iamsys::code::kNone) return {.Code = a.Code};
    for (const Item& item : (*a.Output).*items) {
      if ((item.*name).find(needle) != std::string::npos) kept.push_back(item);
    }
    if (!a.Output->IsTruncated || a.Output->Marker.empty()) return {.Output = std::move(kept)};
    marker = a.Output->Marker;
  }
}

// The largest page the listings are asked for by the search methods.
inline constexpr int64_t kMaxListItems = 1000;

}  // namespace vorerero::cmd::webrpc
