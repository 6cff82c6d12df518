// Managed policies and their numbered versions.
#include <fmt/format.h>

#include "pkg/iamsys/operation_support.h"
#include "pkg/iamsys/policy_operations.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

Result<int64_t> count(const Querier& q, std::string_view sql, const UUID& id) {
  auto row = q.QueryRow(sql, id);
  if (!row) return Unexpected(dbError(row.error()));
  auto n = row->Get<int64_t>(0);
  if (!n) return Unexpected(dbError(n.error()));
  return *n;
}

Result<PolicyOutput> generatePolicyOutput(const Querier& q, const ManagedPolicyModel& p) {
  VORERERO_TRY(int64_t users, count(q, "SELECT count(*) FROM iam_managed_policy_users WHERE policy_id = $1", p.ID));
  VORERERO_TRY(int64_t groups, count(q, "SELECT count(*) FROM iam_managed_policy_groups WHERE policy_id = $1", p.ID));
  VORERERO_TRY(int64_t bounds, count(q, "SELECT count(*) FROM iam_permissions_boundary WHERE policy_id = $1", p.ID));
  return PolicyOutput{.Arn = p.Arn,
                      .AttachmentCount = users + groups,
                      .CreateDate = p.CreateDate,
                      .DefaultVersionID = p.DefaultVersionID,
                      .Description = p.Description,
                      .Path = p.Path,
                      .PermissionsBoundaryUsageCount = bounds,
                      .PolicyID = p.AWSID,
                      .PolicyName = p.Name,
                      .UpdateDate = p.UpdateDate.value_or(TimePoint())};
}

Result<std::vector<PolicyOutput>> policyOutputs(const Querier& q, const std::vector<ManagedPolicyModel>& policies) {
  std::vector<PolicyOutput> out;
  for (const auto& p : policies) {
    VORERERO_TRY(auto o, generatePolicyOutput(q, p));
    out.push_back(std::move(o));
  }
  return out;
}

// Load the policy and check the permission on it.
Result<ManagedPolicyModel> targetPolicy(const service& s, const Querier& q, const AuthParams& auth,
                                        std::string_view action, const std::string& arn) {
  VORERERO_TRY(auto p, loadManagedPolicyByArn(q, arn));
  VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, action, "policy", p.Path, p.Name));
  return p;
}

Error insertVersion(const Querier& q, const ManagedPolicyVersionModel& v) {
  VORERERO_TRY(auto doc, PolicyJSON(v.Policy));
  return dbFailure(
      q.Exec("INSERT INTO iam_policy_versions (policy_id, version_id, create_date, policy) VALUES ($1, $2, $3, $4)",
             v.PolicyID, v.VersionID, v.CreateDate, doc));
}

Result<std::optional<ManagedPolicyVersionModel>> loadVersion(const Querier& q, const UUID& policy,
                                                             const std::string& versionID) {
  static const std::string sql =
      fmt::format("SELECT {} FROM iam_policy_versions WHERE policy_id = $1 AND version_id = $2", kPolicyVersionColumns);
  auto rows = q.Query(sql, policy, versionID);
  if (!rows) return Unexpected(dbError(rows.error()));
  if (rows->empty()) return std::optional<ManagedPolicyVersionModel>();
  auto v = PolicyVersionFromRow((*rows)[0]);
  if (!v) return Unexpected(dbError(v.error()));
  return std::optional(std::move(*v));
}

template <class... A>
Result<std::vector<ManagedPolicyModel>> policyRows(const Querier& q, std::string_view sql, const A&... args) {
  auto rows = q.Query(sql, args...);
  if (!rows) return Unexpected(dbError(rows.error()));
  auto policies = pdb::MapRows<ManagedPolicyModel>(*rows, ManagedPolicyFromRow);
  if (!policies) return Unexpected(dbError(policies.error()));
  return policies;
}

}  // namespace

Outcome<CreatePolicyOutput> CreatePolicy(const Context& ctx, const AuthParams& auth, const std::string& description,
                                         std::string path, const std::string& policyDocument,
                                         const std::string& policyName) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c =
          firstFailure({description.size() > 1000 ? 77 : code::kNone, validatePolicyPathTypeArgument(path, false),
                        validatePolicyDocumentTypeArgument(policyDocument, true),
                        validatePolicyNameTypeArgument(policyName, true)})) {
    return {.Code = c};
  }
  if (path.empty()) path = "/";
  Outcome<CreatePolicyOutput> out;
  out.Code = runChanging(*s, ctx, [&](OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_RETURN_IF_ERROR(checkPermission(*s, q, auth, "iam:CreatePolicy", "policy", path, policyName));
    VORERERO_TRY(bool taken,
                 exists(q, "SELECT EXISTS (SELECT 1 FROM iam_managed_policies WHERE name = $1)", policyName));
    if (taken) return codeError(181);
    auto made = NewManagedPolicyModel(description, path, policyDocument, policyName, true);
    // A document that is no identity policy is malformed, as for inline ones.
    if (!made) return ServiceError{45, made.error()};
    const auto& p = made->Policy;
    VORERERO_RETURN_IF_ERROR(dbFailure(q.Exec(
        "INSERT INTO iam_managed_policies (id, awsid, arn, name, path, default_version_id, description, create_date, "
        "update_date, next_version_number) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
        p.ID, p.AWSID, p.Arn, p.Name, p.Path, p.DefaultVersionID, p.Description, p.CreateDate, p.UpdateDate,
        p.NextVersionNumber)));
    VORERERO_RETURN_IF_ERROR(insertVersion(q, made->Version));
    out.Output = PolicyOutput{.Arn = p.Arn,
                              .CreateDate = p.CreateDate,
                              .DefaultVersionID = p.DefaultVersionID,
                              .Description = p.Description,
                              .Path = p.Path,
                              .PolicyID = p.AWSID,
                              .PolicyName = p.Name,
                              .UpdateDate = p.CreateDate};
    return {};
  });
  if (out.Code != code::kNone) out.Output.reset();
  return out;
}

Outcome<CreatePolicyVersionOutput> CreatePolicyVersion(const Context& ctx, const AuthParams& auth,
                                                       const std::string& policyArn, const std::string& policyDocument,
                                                       bool setAsDefault) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = firstFailure(
          {validatePolicyArnTypeArgument(policyArn, true), validatePolicyDocumentTypeArgument(policyDocument, true)})) {
    return {.Code = c};
  }
  Outcome<CreatePolicyVersionOutput> out;
  out.Code = runChanging(*s, ctx, [&](OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_TRY(auto p, targetPolicy(*s, q, auth, "iam:CreatePolicyVersion", policyArn));
    auto v = p.NewVersion(policyDocument, setAsDefault);
    if (!v) return ServiceError{45, v.error()};
    VORERERO_RETURN_IF_ERROR(dbFailure(
        q.Exec("UPDATE iam_managed_policies SET update_date = $1, default_version_id = $2, next_version_number = $3 "
               "WHERE id = $4",
               p.UpdateDate, p.DefaultVersionID, p.NextVersionNumber, p.ID)));
    VORERERO_RETURN_IF_ERROR(insertVersion(q, *v));
    out.Output = PolicyVersionOutput{v->VersionID, v->CreateDate, "", setAsDefault};
    return {};
  });
  if (out.Code != code::kNone) out.Output.reset();
  return out;
}

APIErrorCode SetDefaultPolicyVersion(const Context& ctx, const AuthParams& auth, const std::string& policyArn,
                                     const std::string& versionID) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c = firstFailure(
          {validatePolicyArnTypeArgument(policyArn, true), validatePolicyVersionIDTypeArgument(versionID, true)})) {
    return c;
  }
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_TRY(auto p, targetPolicy(*s, q, auth, "iam:SetDefaultPolicyVersion", policyArn));
    if (versionID == p.DefaultVersionID) return {};
    VORERERO_TRY(bool found, exists(q,
                                    "SELECT EXISTS (SELECT 1 FROM iam_policy_versions WHERE policy_id = $1 "
                                    "AND version_id = $2)",
                                    p.ID, versionID));
    if (!found) return codeError(162);
    return dbFailure(q.Exec("UPDATE iam_managed_policies SET default_version_id = $1 WHERE id = $2", versionID, p.ID));
  });
}

APIErrorCode DeletePolicyVersion(const Context& ctx, const AuthParams& auth, const std::string& policyArn,
                                 const std::string& versionID) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c = firstFailure(
          {validatePolicyArnTypeArgument(policyArn, true), validatePolicyVersionIDTypeArgument(versionID, true)})) {
    return c;
  }
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    VORERERO_TRY(auto p, targetPolicy(*s, op.q(), auth, "iam:DeletePolicyVersion", policyArn));
    if (versionID == p.DefaultVersionID) return codeError(165);
    return dbFailure(
        op.q().Exec("DELETE FROM iam_policy_versions WHERE policy_id = $1 AND version_id = $2", p.ID, versionID));
  });
}

APIErrorCode DeletePolicy(const Context& ctx, const AuthParams& auth, const std::string& policyArn) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c = validatePolicyArnTypeArgument(policyArn, true)) return c;
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_TRY(auto p, targetPolicy(*s, q, auth, "iam:DeletePolicy", policyArn));
    struct Conflict {
      const char* sql;
      APIErrorCode code;
    } conflicts[] = {
        {"SELECT EXISTS (SELECT 1 FROM iam_permissions_boundary WHERE policy_id = $1)", 157},
        {"SELECT EXISTS (SELECT 1 FROM iam_managed_policy_users WHERE policy_id = $1)", 156},
        {"SELECT EXISTS (SELECT 1 FROM iam_managed_policy_groups WHERE policy_id = $1)", 158},
    };
    for (const auto& c : conflicts) {
      VORERERO_TRY(bool found, exists(q, c.sql, p.ID));
      if (found) return codeError(c.code);
    }
    VORERERO_TRY(bool others, exists(q,
                                     "SELECT EXISTS (SELECT 1 FROM iam_policy_versions WHERE policy_id = $1 "
                                     "AND version_id <> $2)",
                                     p.ID, p.DefaultVersionID));
    if (others) return codeError(155);
    VORERERO_RETURN_IF_ERROR(dbFailure(q.Exec("DELETE FROM iam_policy_versions WHERE policy_id = $1", p.ID)));
    return dbFailure(q.Exec("DELETE FROM iam_managed_policies WHERE id = $1", p.ID));
  });
}

Outcome<GetPolicyOutput> GetPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyArn) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = validatePolicyArnTypeArgument(policyArn, true)) return {.Code = c};
  Querier q(ctx, s->db());
  auto p = targetPolicy(*s, q, auth, "iam:GetPolicy", policyArn);
  if (!p) return {.Code = readingFailure(*s, p.error())};
  auto o = generatePolicyOutput(q, *p);
  if (!o) return {.Code = readingFailure(*s, o.error())};
  return {std::move(*o), code::kNone};
}

Outcome<GetPolicyVersionOutput> GetPolicyVersion(const Context& ctx, const AuthParams& auth,
                                                 const std::string& policyArn, const std::string& versionID) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = firstFailure(
          {validatePolicyArnTypeArgument(policyArn, true), validatePolicyVersionIDTypeArgument(versionID, true)})) {
    return {.Code = c};
  }
  Querier q(ctx, s->db());
  auto p = targetPolicy(*s, q, auth, "iam:GetPolicyVersion", policyArn);
  if (!p) return {.Code = readingFailure(*s, p.error())};
  auto v = loadVersion(q, p->ID, versionID);
  if (!v) return {.Code = readingFailure(*s, v.error())};
  if (!*v) return {.Code = readingFailure(*s, codeError(162))};
  std::string doc = (*v)->Policy.ToString();
  if (doc.empty()) return {.Code = readingFailure(*s, codeError(code::kServiceFailure))};
  return {PolicyVersionOutput{(*v)->VersionID, (*v)->CreateDate, doc, (*v)->VersionID == p->DefaultVersionID},
          code::kNone};
}

Outcome<ListPolicyVersionsOutput> ListPolicyVersions(const Context& ctx, const AuthParams& auth,
                                                     const std::string& marker, int64_t maxItems,
                                                     const std::string& policyArn) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = firstFailure(
          {validateMarker(marker), validateMaxItems(maxItems), validatePolicyArnTypeArgument(policyArn, true)})) {
    return {.Code = c};
  }
  Querier q(ctx, s->db());
  auto p = targetPolicy(*s, q, auth, "iam:ListPolicyVersions", policyArn);
  if (!p) return {.Code = readingFailure(*s, p.error())};
  const int64_t n = adjustMaxItems(maxItems);
  auto rows = q.Query(
      "SELECT version_id, create_date FROM iam_policy_versions WHERE policy_id = $1 "
      "AND version_id > $2 ORDER BY version_id LIMIT $3",
      p->ID, marker, n + 1);
  if (!rows) return {.Code = readingFailure(*s, dbError(rows.error()))};
  std::vector<PolicyVersionOutput> versions;
  for (const auto& r : *rows) {
    auto id = r.Get<std::string>(0);
    auto created = r.Get<TimePoint>(1);
    if (!id || !created) return {.Code = readingFailure(*s, dbError(id ? created.error() : id.error()))};
    versions.push_back({*id, *created, "", *id == p->DefaultVersionID});
  }
  ListPolicyVersionsOutput out;
  fillPage<PolicyVersionOutput>(versions, n, out, [](const PolicyVersionOutput& v) { return v.VersionID; });
  out.Versions = std::move(versions);
  return {std::move(out), code::kNone};
}

Outcome<ListPoliciesOutput> ListPolicies(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                         int64_t maxItems, bool onlyAttached, std::string pathPrefix,
                                         const std::string& policyUsageFilter, const std::string& scope) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  const bool usageOK = policyUsageFilter.empty() || policyUsageFilter == "PermissionsPolicy" ||
                       policyUsageFilter == "PermissionsBoundary";
  const bool scopeOK = scope.empty() || scope == "All" || scope == "AWS" || scope == "Local";
  if (APIErrorCode c = firstFailure({validateMarker(marker), validateMaxItems(maxItems),
                                     validatePolicyPathTypeArgument(pathPrefix, false), usageOK ? code::kNone : 145,
                                     scopeOK ? code::kNone : 82})) {
    return {.Code = c};
  }
  if (maxItems == 0) maxItems = 1000;
  if (pathPrefix.empty()) pathPrefix = "/";
  Querier q(ctx, s->db());
  if (Error e = checkPermission(*s, q, auth, "iam:ListPolicies", "policy", pathPrefix, "")) {
    return {.Code = readingFailure(*s, e)};
  }
  const bool bounds = policyUsageFilter.empty() || policyUsageFilter == "PermissionsBoundary";
  const bool attachments = policyUsageFilter.empty() || policyUsageFilter == "PermissionsPolicy";
  // The candidates: every policy, or those in use as the filters say.
  std::string candidates = "true";
  if (onlyAttached) {
    std::vector<std::string> uses;
    if (bounds) uses.push_back("SELECT policy_id FROM iam_permissions_boundary");
    if (attachments) {
      uses.push_back("SELECT policy_id FROM iam_managed_policy_groups");
      uses.push_back("SELECT policy_id FROM iam_managed_policy_users");
    }
    candidates = "id IN (" + fmt::format("{}", fmt::join(uses, " UNION ")) + ")";
  } else if (policyUsageFilter == "PermissionsBoundary") {
    candidates = "id IN (SELECT policy_id FROM iam_permissions_boundary)";
  }
  const int64_t n = adjustMaxItems(maxItems);
  const std::string sql =
      fmt::format("SELECT {} FROM iam_managed_policies WHERE {} AND arn > $1 AND path LIKE $2 ORDER BY arn LIMIT $3",
                  kManagedPolicyColumns, candidates);
  auto policies = policyRows(q, sql, marker, likePrefix(pathPrefix), n + 1);
  if (!policies) return {.Code = readingFailure(*s, policies.error())};
  ListPoliciesOutput out;
  fillPage<ManagedPolicyModel>(*policies, n, out, [](const ManagedPolicyModel& p) { return p.Arn; });
  auto outputs = policyOutputs(q, *policies);
  if (!outputs) return {.Code = readingFailure(*s, outputs.error())};
  out.Policies = std::move(*outputs);
  return {std::move(out), code::kNone};
}

Outcome<std::vector<PolicyOutput>> GetManagedPoliciesByName(const Context& ctx, const AuthParams& auth,
                                                            const std::vector<std::string>& names) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  Querier q(ctx, s->db());
  if (!IamIsAllowed(*s, q, auth, "iam:ListPolicies", "policy", "/", "")) return {.Code = code::kAccessDenied};
  if (names.empty()) return {std::vector<PolicyOutput>{}, code::kNone};
  static const std::string sql =
      fmt::format("SELECT {} FROM iam_managed_policies WHERE name = ANY($1) ORDER BY name", kManagedPolicyColumns);
  auto policies = policyRows(q, sql, names);
  if (!policies) return {.Code = CodeOf(policies.error())};
  auto outputs = policyOutputs(q, *policies);
  if (!outputs) return {.Code = CodeOf(outputs.error())};
  return {std::move(*outputs), code::kNone};
}

}  // namespace vorerero::iamsys
