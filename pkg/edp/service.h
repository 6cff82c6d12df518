// The policy service: its start, activity and stop, the five entry points
// the admin API calls and the reading of their request bodies.
//
// Thread safety: the entry points and Evaluate run from any number of
// request and processing tasks; the started system is published once,
// after its checks, as one atomic value, and its activity flag is atomic.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/edp/store.h"
#include "pkg/edp/system.h"
#include "pkg/edp/tika_client.h"
#include "pkg/http/request.h"
#include "pkg/pdb/db.h"

namespace vorerero::edp {

class policySystem final : public System {
 public:
  policySystem(pdb::DB db, std::shared_ptr<Logger> logger, std::string tikaURL, TikaClientOptions tika = {});

  // ErrNotActive once stopped; the database error of the load; the
  // extraction server's failure (the caller tries again later).
  Result<Evaluation> Evaluate(const Context& ctx, const std::string& bucket, const std::string& key, int64_t size,
                              io::Reader& content) override;

  const dbSys& db() const { return db_; }
  TikaClient& tika() { return tika_; }
  bool isActive() const { return active_.load(); }
  void setActive(bool on) { active_.store(on); }

 private:
  dbSys db_;
  std::shared_ptr<Logger> logger_;
  TikaClient tika_;
  std::atomic<bool> active_{false};
};

// Checks the database and GET <tikaURL>/version, then makes the system the
// process's active one. On failure nothing is published: "can not verify
// database connectivity", the transport failure, or "response code %d".
Error systemStart(const Context& ctx, pdb::DB db, std::shared_ptr<Logger> logger, std::string tikaURL,
                  TikaClientOptions tika = {});
// The shutdown hook: the service is inactive from now on (code 25);
// calls under way keep their store.
void systemStop();
// The started system while active; nullptr otherwise (code 25).
std::shared_ptr<policySystem> activePolicySystem();

// The request bodies, read up to this size and never allocated by the
// declared length; a larger declaration is a malformed request.
inline constexpr int64_t kMaxRequestBody = int64_t(1) << 20;

struct policyInput {
  std::string document, description;
};
struct listPoliciesInput {
  uint64_t maxItems = 0;
  std::string continuationMarker;
};
// 22 (no declared length, or 0), 23 (the body ends early), 17 (not the
// record, or over kMaxRequestBody).
Coded<policyInput> parsePolicyInput(http::Request& r);
// As parsePolicyInput with 21; a request without a body lists from {}.
Coded<listPoliciesInput> parseListPoliciesInput(http::Request& r);

// The entry points: a reply record or a non-zero code, never both. Get and
// Delete take the route variable "id".
Coded<CreatePolicyResponse> CreatePolicy(const Context& ctx, http::Request& r);
Coded<UpdatePolicyResponse> UpdatePolicy(const Context& ctx, http::Request& r);
Coded<ListPoliciesResponse> ListPolicies(const Context& ctx, http::Request& r);
Coded<GetPolicyResponse> GetPolicy(const Context& ctx, http::Request& r);
ErrorCode DeletePolicy(const Context& ctx, http::Request& r);

}  // namespace vorerero::edp
