// dbSys: the event-driven policies in the table edp_policies, the five
// administrative operations over them with the service's error codes, the
// load of every policy for an evaluation and the connectivity check.
//
// Thread safety: shared by every request and evaluation; holds no state of
// its own beyond the handle and the logger, so it takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/edp/document.h"
#include "pkg/edp/error_code.h"
#include "pkg/pdb/db.h"

namespace vorerero::edp {

// A reply record or a non-zero code, never both.
template <class T>
using Coded = std::pair<std::optional<T>, ErrorCode>;

struct PolicyInfo {
  std::string ID, Name, Description;
  DocumentTime CreatedAt;
  std::optional<DocumentTime> UpdatedAt;
  std::string CreatedBy;

  // "description" always, "updated-at" and "created-by" only when set.
  nlohmann::ordered_json ToJSON() const;
};
using CreatePolicyResponse = PolicyInfo;
using UpdatePolicyResponse = PolicyInfo;

struct GetPolicyResponse {
  PolicyInfo Info;
  std::string Document;  // the document's JSON, placed in "policy" as one string
  nlohmann::ordered_json ToJSON() const;
};

struct ListPoliciesResponse {
  bool IsTruncated = false;
  std::string Marker;  // empty on the last page
  std::vector<PolicyInfo> Policies;
  nlohmann::ordered_json ToJSON() const;
};

class dbSys {
 public:
  // logger may be null: then nothing is logged.
  dbSys(pdb::DB db, std::shared_ptr<Logger> logger) : db_(std::move(db)), logger_(std::move(logger)) {}

  // 6 (document unreadable), 14 (duplicate id or an empty required field),
  // 8 (other database error), 27 (the database was not reached).
  Coded<CreatePolicyResponse> CreatePolicy(const Context& ctx, const std::string& document,
                                           const std::string& description) const;
  // Replaces the document, its update time, name and description. 6, 28
  // (no "updated-at"), 13 (no such id), 10 (database failure).
  Coded<UpdatePolicyResponse> UpdatePolicy(const Context& ctx, const std::string& document,
                                           const std::string& description) const;
  // 13 (no such id), 9 (database failure or unreadable document), 26.
  Coded<GetPolicyResponse> GetPolicy(const Context& ctx, const std::string& id) const;
  // 0 also for an unknown id; 12 on failure.
  ErrorCode DeletePolicy(const Context& ctx, const std::string& id) const;
  // One keyset page after the marker in insertion order; maxItems 0 means
  // all the rest. A marker stays valid when its row is deleted. 16 (bad
  // marker), 11 (database failure).
  Coded<ListPoliciesResponse> ListPolicies(const Context& ctx, uint64_t maxItems, const std::string& marker) const;

  // Every stored policy, oldest first (so that the newest policy's expire
  // action is the one applied last).
  Result<std::vector<Policy>> getPolicies(const Context& ctx) const;
  // "can not verify database connectivity" when SELECT 1 fails.
  Error checkConnectivity(const Context& ctx) const;

 private:
  void log(std::string_view message, const Error& err) const;

  pdb::DB db_;
  std::shared_ptr<Logger> logger_;
};

// The continuation marker of a row: Base64 of {"sequence":N,"id":"..."}.
std::string generateMarker(int64_t sequence, const std::string& id);
// The sequence a marker continues after (0 from the start), or code 16.
std::pair<int64_t, ErrorCode> expandMarker(const std::string& marker);

}  // namespace vorerero::edp
