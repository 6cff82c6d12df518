// Managed policies and their numbered versions.
#include <fmt/format.h>

#include "pkg/iamsys/operation_support.h"
#include "pkg/iamsys/policy_operations.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

// Counts the rows that refer to id. An aggregate without GROUP BY returns one row even when
// nothing matches, so an unused policy gives 0, not the no-rows error.
Result<int64_t> count(const Querier& q, std::string_view sql, const UUID& id) {
  VORERERO_TRY(auto row, dbResult(q.QueryRow(sql, id)));
  return dbResult(row.Get<int64_t>(0));
}

// Builds the public description from the policy row plus three counts taken now. Users and groups
// add up to AttachmentCount, while boundary use is reported apart: 2 users, 1 group and 4
// boundaries give 3 and 4. A missing update date becomes a default TimePoint.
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

// Runs three count queries for each policy, so a list of 50 takes 150 on top of its own statement.
// The order is kept, and one failed count drops the whole list.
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

// The document is serialized first, so one that fails there returns that error and no statement is
// sent. The caller must have set PolicyID and VersionID in v.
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
  // Uses Query and not QueryRow: a missing version is then an empty list and becomes nullopt,
  // which leaves the code to the caller. From QueryRow it would be an error that dbResult turns
  // into 175.
  VORERERO_TRY(auto rows, dbResult(q.Query(sql, policy, versionID)));
  if (rows.empty()) return std::optional<ManagedPolicyVersionModel>();
  VORERERO_TRY(auto v, dbResult(PolicyVersionFromRow(rows[0])));
  return std::optional(std::move(v));
}

// Runs a statement that must select kManagedPolicyColumns, since ManagedPolicyFromRow maps the
// rows. No match gives an empty vector, not an error.
template <class... A>
Result<std::vector<ManagedPolicyModel>> policyRows(const Querier& q, std::string_view sql, const A&... args) {
  VORERERO_TRY(auto rows, dbResult(q.Query(sql, args...)));
  return dbResult(pdb::MapRows<ManagedPolicyModel>(rows, ManagedPolicyFromRow));
}

}  // namespace

// Creates a policy together with its version row in one operation. Permission is checked on the
// path and name asked for, since there is no row yet to take them from. The name must be free
// (else 181) before the document is turned into models, so a taken name with a malformed document
// answers 181, not 45.
Answer<CreatePolicyOutput> CreatePolicy(const Context& ctx, const AuthParams& auth, const std::string& description,
                                        std::string path, const std::string& policyDocument,
                                        const std::string& policyName) {
  // description.size() counts bytes: 1000 are accepted and 1001 give 77, so text with multi-byte
  // characters reaches the limit earlier.
  return changing(
      ctx,
      {description.size() > 1000 ? 77 : code::kNone, validatePolicyPathTypeArgument(path, false),
       validatePolicyDocumentTypeArgument(policyDocument, true), validatePolicyNameTypeArgument(policyName, true)},
      [&](const service& s, OpTx& op) -> Result<CreatePolicyOutput> {
        const Querier& q = op.q();
        // Set before the permission check, so that an omitted path is both checked and stored as
        // the root path.
        if (path.empty()) path = "/";
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:CreatePolicy", "policy", path, policyName));
        VORERERO_TRY(bool taken,
                     exists(q, "SELECT EXISTS (SELECT 1 FROM iam_managed_policies WHERE name = $1)", policyName));
        if (taken) return Unexpected(codeError(181));
        auto made = NewManagedPolicyModel(description, path, policyDocument, policyName, true);
        // A document that is no identity policy is malformed, as for inline ones.
        if (!made) return Unexpected(ServiceError{45, made.error()});
        const auto& p = made->Policy;
        VORERERO_RETURN_IF_ERROR(dbFailure(
            q.Exec("INSERT INTO iam_managed_policies (id, awsid, arn, name, path, default_version_id, description, "
                   "create_date, update_date, next_version_number) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                   p.ID, p.AWSID, p.Arn, p.Name, p.Path, p.DefaultVersionID, p.Description, p.CreateDate, p.UpdateDate,
                   p.NextVersionNumber)));
        VORERERO_RETURN_IF_ERROR(insertVersion(q, made->Version));
        // Nothing is attached yet to a policy made in this transaction, so the counts are left out
        // and no count query is run. UpdateDate is answered as the create date.
        return PolicyOutput{.Arn = p.Arn,
                            .CreateDate = p.CreateDate,
                            .DefaultVersionID = p.DefaultVersionID,
                            .Description = p.Description,
                            .Path = p.Path,
                            .PolicyID = p.AWSID,
                            .PolicyName = p.Name,
                            .UpdateDate = p.CreateDate};
      });
}

// Adds a version to an existing policy and, if asked, makes it the default. NewVersion works on
// the loaded p, and the UPDATE then writes p's date, default and next number back. The call must
// therefore come first: values taken from p before it would store the old state again.
Answer<CreatePolicyVersionOutput> CreatePolicyVersion(const Context& ctx, const AuthParams& auth,
                                                      const std::string& policyArn, const std::string& policyDocument,
                                                      bool setAsDefault) {
  return changing(
      ctx, {validatePolicyArnTypeArgument(policyArn, true), validatePolicyDocumentTypeArgument(policyDocument, true)},
      [&](const service& s, OpTx& op) -> Result<CreatePolicyVersionOutput> {
        const Querier& q = op.q();
        VORERERO_TRY(auto p, targetPolicy(s, q, auth, "iam:CreatePolicyVersion", policyArn));
        auto v = p.NewVersion(policyDocument, setAsDefault);
        if (!v) return Unexpected(ServiceError{45, v.error()});
        VORERERO_RETURN_IF_ERROR(dbFailure(
            q.Exec("UPDATE iam_managed_policies SET update_date = $1, default_version_id = $2, next_version_number = "
                   "$3 WHERE id = $4",
                   p.UpdateDate, p.DefaultVersionID, p.NextVersionNumber, p.ID)));
        VORERERO_RETURN_IF_ERROR(insertVersion(q, *v));
        return PolicyVersionOutput{v->VersionID, v->CreateDate, "", setAsDefault};
      });
}

APIErrorCode SetDefaultPolicyVersion(const Context& ctx, const AuthParams& auth, const std::string& policyArn,
                                     const std::string& versionID) {
  return changing(
      ctx, {validatePolicyArnTypeArgument(policyArn, true), validatePolicyVersionIDTypeArgument(versionID, true)},
      [&](const service& s, OpTx& op) -> Error {
        const Querier& q = op.q();
        VORERERO_TRY(auto p, targetPolicy(s, q, auth, "iam:SetDefaultPolicyVersion", policyArn));
        // Already the default: success without a write, and without looking the version up.
        if (versionID == p.DefaultVersionID) return {};
        // Without this check the policy could be given a default that has no version row, and
        // GetPolicyVersion would answer 162 for it.
        VORERERO_TRY(bool found, exists(q,
                                        "SELECT EXISTS (SELECT 1 FROM iam_policy_versions WHERE policy_id = $1 "
                                        "AND version_id = $2)",
                                        p.ID, versionID));
        if (!found) return codeError(162);
        // Only the default changes: update_date is left alone, unlike in CreatePolicyVersion.
        return dbFailure(
            q.Exec("UPDATE iam_managed_policies SET default_version_id = $1 WHERE id = $2", versionID, p.ID));
      });
}

APIErrorCode DeletePolicyVersion(const Context& ctx, const AuthParams& auth, const std::string& policyArn,
                                 const std::string& versionID) {
  return changing(
      ctx, {validatePolicyArnTypeArgument(policyArn, true), validatePolicyVersionIDTypeArgument(versionID, true)},
      [&](const service& s, OpTx& op) -> Error {
        VORERERO_TRY(auto p, targetPolicy(s, op.q(), auth, "iam:DeletePolicyVersion", policyArn));
        // The default can't go, since the policy row would still name it. With v2 as the default,
        // deleting v1 passes and deleting v2 gives 165 until SetDefaultPolicyVersion has picked
        // another.
        if (versionID == p.DefaultVersionID) return codeError(165);
        return dbFailure(
            op.q().Exec("DELETE FROM iam_policy_versions WHERE policy_id = $1 AND version_id = $2", p.ID, versionID));
      });
}

namespace {

// Deletes the policy of arn unless a user, a group or a boundary uses it.
// Versions other than the default refuse it (155) unless withVersions,
// which deletes them too, with the caller's right to. Every check comes
// before the first deletion, in one transaction: a refusal keeps all.
Error deleteUnusedPolicy(const service& s, OpTx& op, const AuthParams& auth, const std::string& arn,
                         bool withVersions) {
  const Querier& q = op.q();
  VORERERO_TRY(auto p, targetPolicy(s, q, auth, "iam:DeletePolicy", arn));
  // Tried in this order, and the first use found decides the code: a policy that is both a
  // boundary and attached to a group gives 157, not 158.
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
  // The default does not count here: a policy with v1 alone passes, while one with v1 and v2 gives
  // 155 to DeletePolicy and goes on to the permission check for DeletePolicyWithVersions.
  VORERERO_TRY(bool others, exists(q,
                                   "SELECT EXISTS (SELECT 1 FROM iam_policy_versions WHERE policy_id = $1 "
                                   "AND version_id <> $2)",
                                   p.ID, p.DefaultVersionID));
  if (others && !withVersions) return codeError(155);
  if (others) {
    VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:DeletePolicyVersion", "policy", p.Path, p.Name));
  }
  // Takes the default version too, whatever withVersions says, so that no version row outlives its
  // policy.
  VORERERO_RETURN_IF_ERROR(dbFailure(q.Exec("DELETE FROM iam_policy_versions WHERE policy_id = $1", p.ID)));
  return dbFailure(q.Exec("DELETE FROM iam_managed_policies WHERE id = $1", p.ID));
}

}  // namespace

APIErrorCode DeletePolicy(const Context& ctx, const AuthParams& auth, const std::string& policyArn) {
  return changing(ctx, {validatePolicyArnTypeArgument(policyArn, true)}, [&](const service& s, OpTx& op) -> Error {
    return deleteUnusedPolicy(s, op, auth, policyArn, false);
  });
}

APIErrorCode DeletePolicyWithVersions(const Context& ctx, const AuthParams& auth, const std::string& policyArn) {
  return changing(ctx, {validatePolicyArnTypeArgument(policyArn, true)}, [&](const service& s, OpTx& op) -> Error {
    // The rights the console's reading of the policy and its versions takes.
    VORERERO_TRY(auto p, targetPolicy(s, op.q(), auth, "iam:GetPolicy", policyArn));
    // deleteUnusedPolicy loads the policy again and checks iam:DeletePolicy itself. A caller thus
    // needs iam:GetPolicy, iam:ListPolicyVersions and iam:DeletePolicy, plus
    // iam:DeletePolicyVersion when versions other than the default exist.
    VORERERO_RETURN_IF_ERROR(checkPermission(s, op.q(), auth, "iam:ListPolicyVersions", "policy", p.Path, p.Name));
    return deleteUnusedPolicy(s, op, auth, policyArn, true);
  });
}

Answer<GetPolicyOutput> GetPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyArn) {
  return reading(ctx, {validatePolicyArnTypeArgument(policyArn, true)},
                 [&](const service& s, const Querier& q) -> Result<GetPolicyOutput> {
                   VORERERO_TRY(auto p, targetPolicy(s, q, auth, "iam:GetPolicy", policyArn));
                   return generatePolicyOutput(q, p);
                 });
}

Answer<GetPolicyVersionOutput> GetPolicyVersion(const Context& ctx, const AuthParams& auth,
                                                const std::string& policyArn, const std::string& versionID) {
  return reading(ctx,
                 {validatePolicyArnTypeArgument(policyArn, true), validatePolicyVersionIDTypeArgument(versionID, true)},
                 [&](const service& s, const Querier& q) -> Result<GetPolicyVersionOutput> {
                   VORERERO_TRY(auto p, targetPolicy(s, q, auth, "iam:GetPolicyVersion", policyArn));
                   VORERERO_TRY(auto v, loadVersion(q, p.ID, versionID));
                   // A missing version is 162 here; a missing policy has already ended in
                   // targetPolicy with 134.
                   if (!v) return Unexpected(codeError(162));
                   std::string doc = v->Policy.ToString();
                   if (doc.empty()) return Unexpected(codeError(code::kServiceFailure));
                   // Being the default is no property of the version row: it is worked out by
                   // comparing with the policy's DefaultVersionID.
                   return PolicyVersionOutput{v->VersionID, v->CreateDate, doc, v->VersionID == p.DefaultVersionID};
                 });
}

Answer<ListPolicyVersionsOutput> ListPolicyVersions(const Context& ctx, const AuthParams& auth,
                                                    const std::string& marker, int64_t maxItems,
                                                    const std::string& policyArn) {
  return reading(
      ctx, {validateMarker(marker), validateMaxItems(maxItems), validatePolicyArnTypeArgument(policyArn, true)},
      [&](const service& s, const Querier& q) -> Result<ListPolicyVersionsOutput> {
        VORERERO_TRY(auto p, targetPolicy(s, q, auth, "iam:ListPolicyVersions", policyArn));
        const int64_t n = adjustMaxItems(maxItems);
        // Asks for one row more than the page holds, which shows whether another page follows: n =
        // 50 reads up to 51. The > test leaves the marker itself out, so it has to be the last ID
        // already delivered.
        VORERERO_TRY(auto rows, dbResult(q.Query("SELECT version_id, create_date FROM iam_policy_versions WHERE "
                                                 "policy_id = $1 AND version_id > $2 ORDER BY version_id LIMIT $3",
                                                 p.ID, marker, n + 1)));
        std::vector<PolicyVersionOutput> versions;
        for (const auto& r : rows) {
          VORERERO_TRY(auto id, dbResult(r.Get<std::string>(0)));
          VORERERO_TRY(auto created, dbResult(r.Get<TimePoint>(1)));
          versions.push_back({id, created, "", id == p.DefaultVersionID});
        }
        ListPolicyVersionsOutput out;
        // The field named by the lambda must be the column used in ORDER BY and in the > test;
        // with another one the next page would skip or repeat rows.
        fillPage<PolicyVersionOutput>(versions, n, out, [](const PolicyVersionOutput& v) { return v.VersionID; });
        out.Versions = std::move(versions);
        return out;
      });
}

Answer<ListPoliciesOutput> ListPolicies(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                        int64_t maxItems, bool onlyAttached, std::string pathPrefix,
                                        const std::string& policyUsageFilter, const std::string& scope) {
  const bool usageOK = policyUsageFilter.empty() || policyUsageFilter == "PermissionsPolicy" ||
                       policyUsageFilter == "PermissionsBoundary";
  const bool scopeOK = scope.empty() || scope == "All" || scope == "AWS" || scope == "Local";
  return reading(
      ctx,
      {validateMarker(marker), validateMaxItems(maxItems), validatePolicyPathTypeArgument(pathPrefix, false),
       usageOK ? code::kNone : 145, scopeOK ? code::kNone : 82},
      [&](const service& s, const Querier& q) -> Result<ListPoliciesOutput> {
        if (pathPrefix.empty()) pathPrefix = "/";
        // There is no single policy to check, so the path prefix stands for the resource, with an
        // empty name.
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:ListPolicies", "policy", pathPrefix, ""));
        const bool bounds = policyUsageFilter.empty() || policyUsageFilter == "PermissionsBoundary";
        const bool attachments = policyUsageFilter.empty() || policyUsageFilter == "PermissionsPolicy";
        // The candidates: every policy, or those in use as the filters say.
        std::string candidates = "true";
        if (onlyAttached) {
          // Relies on the usage filter having been validated: with any other text, bounds and
          // attachments would both be false, and the empty list would give "id IN ()", which the
          // database would reject.
          std::vector<std::string> uses;
          if (bounds) uses.push_back("SELECT policy_id FROM iam_permissions_boundary");
          if (attachments) {
            uses.push_back("SELECT policy_id FROM iam_managed_policy_groups");
            uses.push_back("SELECT policy_id FROM iam_managed_policy_users");
          }
          // For example, onlyAttached with PermissionsPolicy gives "id IN (SELECT policy_id FROM
          // iam_managed_policy_groups UNION SELECT policy_id FROM iam_managed_policy_users)";
          // without a usage filter the boundary table is in the union as well.
          candidates = "id IN (" + fmt::format("{}", fmt::join(uses, " UNION ")) + ")";
        } else if (policyUsageFilter == "PermissionsBoundary") {
          candidates = "id IN (SELECT policy_id FROM iam_permissions_boundary)";
        }
        // 0 becomes 1000 before adjustMaxItems sees it, whereas ListPolicyVersions passes 0 on as
        // it is.
        const int64_t n = adjustMaxItems(maxItems == 0 ? 1000 : maxItems);
        // candidates is put together from constants in this function, while marker, prefix and
        // limit travel as bound parameters; keep it so when adding filters. It differs between
        // calls, so this statement can't be a static like the others.
        const std::string sql = fmt::format(
            "SELECT {} FROM iam_managed_policies WHERE {} AND arn > $1 AND path LIKE $2 ORDER BY arn LIMIT $3",
            kManagedPolicyColumns, candidates);
        VORERERO_TRY(auto policies, policyRows(q, sql, marker, likePrefix(pathPrefix), n + 1));
        ListPoliciesOutput out;
        fillPage<ManagedPolicyModel>(policies, n, out, [](const ManagedPolicyModel& p) { return p.Arn; });
        // Runs after fillPage has cut the list to the page, so the extra row costs no count
        // queries.
        VORERERO_TRY(out.Policies, policyOutputs(q, policies));
        return out;
      });
}

Answer<std::vector<PolicyOutput>> GetManagedPoliciesByName(const Context& ctx, const AuthParams& auth,
                                                           const std::vector<std::string>& names) {
  // Every failure is answered without a log entry.
  return reading(ctx, {}, [&](const service& s, const Querier& q) -> Result<std::vector<PolicyOutput>> {
    // Comes before the test for empty names, so a caller without the right is refused even when
    // asking for nothing.
    if (!IamIsAllowed(s, q, auth, "iam:ListPolicies", "policy", "/", "")) return Unexpected(refused());
    if (names.empty()) return std::vector<PolicyOutput>{};
    // ANY tests membership, so the order and repeats of names don't matter: {"b", "a", "a"} gives
    // a and b once each, a first. Unknown names are just absent from the result, so callers must
    // match by PolicyName, not by position.
    static const std::string sql =
        fmt::format("SELECT {} FROM iam_managed_policies WHERE name = ANY($1) ORDER BY name", kManagedPolicyColumns);
    auto policies = policyRows(q, sql, names);
    if (!policies) return Unexpected(unlogged(policies.error()));
    auto outputs = policyOutputs(q, *policies);
    if (!outputs) return Unexpected(unlogged(outputs.error()));
    return outputs;
  });
}

}  // namespace vorerero::iamsys
