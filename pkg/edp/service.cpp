/*
 * Runs the policy service around one process-wide policySystem. systemStart builds it, checks the
 * database and then the extraction server, and only then activates and publishes it. Each entry
 * point first takes the active system, then checks its input and passes it to the store, answering
 * with a record or a code. systemStop clears the activity flag but leaves the pointer published,
 * so activity depends on both the pointer and the flag.
 */
#include "pkg/edp/service.h"

#include "pkg/edp/evaluator.h"
#include "pkg/edp/json_member.h"

namespace vorerero::edp {

namespace {

// A function-local static is initialised on first use, whichever thread gets here first, and holds
// nullptr until a start succeeds.
std::atomic<std::shared_ptr<policySystem>>& published() {
  static std::atomic<std::shared_ptr<policySystem>> s;
  return s;
}

// The declared body, read in steps; 0 with the body missing.
Coded<std::string> readBody(http::Request& r, ErrorCode tooLarge) {
  // A length of -1, as for a chunked request, is refused just like 0.
  if (r.ContentLength < 1 || !r.Body) return {std::nullopt, code::kMissingRequestBody};
  if (r.ContentLength > kMaxRequestBody) return {std::nullopt, tooLarge};
  std::string body;
  char buf[16 << 10];
  while (int64_t(body.size()) < r.ContentLength) {
    // Never asks for more than the declared rest, so bytes after it stay unread. A body of 20,000
    // bytes takes at most 16,384 in the first step.
    const size_t want = std::min(sizeof buf, size_t(r.ContentLength - int64_t(body.size())));
    auto n = r.Body->Read(std::span<char>(buf, want));
    // A read error and an early end of the body give the same code.
    if (!n || *n == 0) return {std::nullopt, code::kIncompleteBody};
    body.append(buf, *n);
  }
  return {std::move(body), code::kNone};
}

// The body as a JSON object (null is the empty one); nullopt otherwise.
std::optional<nlohmann::json> bodyObject(const std::string& body) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the check below
  // turns into nullopt.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_null()) return nlohmann::json::object();
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A text member, "" when missing; nullopt for another type.
std::optional<std::string> textOf(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = Member(j, key);
  if (!v) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

template <class T>
Coded<T> notActive() {
  return {std::nullopt, code::kNotActive};
}

}  // namespace

// Members are initialised in declaration order, so db_ gets its copy of the logger before logger_
// takes the pointer by move.
policySystem::policySystem(pdb::DB db, std::shared_ptr<Logger> logger, std::string tikaURL, TikaClientOptions tika)
    : db_(std::move(db), logger), logger_(std::move(logger)), tika_(std::move(tikaURL), tika) {}

// Loads the policies from the database on each call, so a changed policy counts from the next
// evaluation without a restart.
Result<Evaluation> policySystem::Evaluate(const Context& ctx, const std::string& bucket, const std::string& key,
                                          int64_t size, io::Reader& content) {
  if (!isActive()) return Unexpected(ErrNotActive);
  VORERERO_TRY(std::vector<Policy> policies, db_.getPolicies(ctx));
  return evaluatePolicies(ctx, policies, ObjectInfo{.Bucket = bucket, .Object = key, .Size = size}, content, tika_);
}

Error systemStart(const Context& ctx, pdb::DB db, std::shared_ptr<Logger> logger, std::string tikaURL,
                  TikaClientOptions tika) {
  auto sys = std::make_shared<policySystem>(std::move(db), std::move(logger), std::move(tikaURL), tika);
  VORERERO_RETURN_IF_ERROR(sys->db().checkConnectivity(ctx));
  VORERERO_RETURN_IF_ERROR(sys->tika().CheckConnectivity(ctx));
  // The flag is set before the pointer is published; the other way round, a request could load the
  // new system and find it inactive.
  sys->setActive(true);
  published().store(sys);
  setActiveSystem(sys);
  return {};
}

void systemStop() {
  if (auto sys = published().load()) sys->setActive(false);
  setActiveSystem(nullptr);
}

// Pointer and flag are taken from one load. The returned pointer keeps the system alive for the
// caller even if a stop follows the check.
std::shared_ptr<policySystem> activePolicySystem() {
  auto sys = published().load();
  return sys && sys->isActive() ? sys : nullptr;
}

// A missing "document" passes here as empty text; it is the store's parse that refuses it, with a
// different code.
Coded<policyInput> parsePolicyInput(http::Request& r) {
  auto [body, c] = readBody(r, code::kMalformedPolicyRequest);
  if (c != code::kNone) return {std::nullopt, c};
  auto j = bodyObject(*body);
  if (!j) return {std::nullopt, code::kMalformedPolicyRequest};
  auto document = textOf(*j, "document"), description = textOf(*j, "description");
  if (!document || !description) return {std::nullopt, code::kMalformedPolicyRequest};
  return {policyInput{.document = std::move(*document), .description = std::move(*description)}, code::kNone};
}

Coded<listPoliciesInput> parseListPoliciesInput(http::Request& r) {
  // Only a length of exactly 0 means no body. A length of -1 goes on to readBody and is refused
  // there.
  if (r.ContentLength == 0) return {listPoliciesInput{}, code::kNone};
  auto [body, c] = readBody(r, code::kMalformedListPoliciesRequest);
  if (c != code::kNone) return {std::nullopt, c};
  auto j = bodyObject(*body);
  if (!j) return {std::nullopt, code::kMalformedListPoliciesRequest};
  listPoliciesInput in;
  if (const nlohmann::json* max = Member(*j, "max-items")) {
    // The parser types integers from 0 up as unsigned, so -1 and 1.5 are both refused. A value of
    // 0 means the same as a missing key: no limit.
    if (!max->is_number_unsigned()) return {std::nullopt, code::kMalformedListPoliciesRequest};
    in.maxItems = max->get<uint64_t>();
  }
  auto marker = textOf(*j, "continuation-marker");
  if (!marker) return {std::nullopt, code::kMalformedListPoliciesRequest};
  in.continuationMarker = std::move(*marker);
  return {std::move(in), code::kNone};
}

// Activity is checked before the body is read, so a stopped service answers kNotActive whatever
// the request holds.
Coded<CreatePolicyResponse> CreatePolicy(const Context& ctx, http::Request& r) {
  auto sys = activePolicySystem();
  if (!sys) return notActive<CreatePolicyResponse>();
  auto [in, c] = parsePolicyInput(r);
  if (c != code::kNone) return {std::nullopt, c};
  return sys->db().CreatePolicy(ctx, in->document, in->description);
}

Coded<UpdatePolicyResponse> UpdatePolicy(const Context& ctx, http::Request& r) {
  auto sys = activePolicySystem();
  if (!sys) return notActive<UpdatePolicyResponse>();
  auto [in, c] = parsePolicyInput(r);
  if (c != code::kNone) return {std::nullopt, c};
  return sys->db().UpdatePolicy(ctx, in->document, in->description);
}

Coded<ListPoliciesResponse> ListPolicies(const Context& ctx, http::Request& r) {
  auto sys = activePolicySystem();
  if (!sys) return notActive<ListPoliciesResponse>();
  auto [in, c] = parseListPoliciesInput(r);
  if (c != code::kNone) return {std::nullopt, c};
  return sys->db().ListPolicies(ctx, in->maxItems, in->continuationMarker);
}

Coded<GetPolicyResponse> GetPolicy(const Context& ctx, http::Request& r) {
  auto sys = activePolicySystem();
  if (!sys) return notActive<GetPolicyResponse>();
  auto id = r.Vars.find("id");
  if (id == r.Vars.end() || id->second.empty()) return {std::nullopt, code::kInvalidPolicyID};
  return sys->db().GetPolicy(ctx, id->second);
}

ErrorCode DeletePolicy(const Context& ctx, http::Request& r) {
  auto sys = activePolicySystem();
  if (!sys) return code::kNotActive;
  auto id = r.Vars.find("id");
  if (id == r.Vars.end() || id->second.empty()) return code::kInvalidPolicyID;
  return sys->db().DeletePolicy(ctx, id->second);
}

}  // namespace vorerero::edp
