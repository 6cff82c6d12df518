// The users and groups that use a managed policy, paged across both.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/base/encoding.h"
#include "pkg/iamsys/operation_support.h"
#include "pkg/iamsys/policy_operations.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

struct ListEntitiesForPolicyMarker {
  std::string EntityName;
  std::string EntityType;  // "User", "Group" or empty
};

std::string encodeListEntitiesForPolicyMarker(const ListEntitiesForPolicyMarker& m) {
  nlohmann::ordered_json j;
  j["entityName"] = m.EntityName;
  j["entityType"] = m.EntityType;
  return encoding::Base64Encode(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Result<ListEntitiesForPolicyMarker> decodeListEntitiesForPolicyMarker(const std::string& text) {
  ListEntitiesForPolicyMarker m;
  if (text.empty()) return m;
  auto raw = encoding::Base64Decode(text);
  if (!raw) return Unexpected(codeError(33));
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object()) return Unexpected(codeError(33));
  auto member = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
    return it == j.end() || it->is_string() || it->is_null();
  };
  if (!member("entityName", m.EntityName) || !member("entityType", m.EntityType)) return Unexpected(codeError(33));
  return m;
}

struct listing {
  const Querier& q;
  const ManagedPolicyModel& policy;
  std::string like;
  ListEntitiesForPolicyMarker& marker;
  ListEntitiesForPolicyOutput& out;

  // Up to room entities of the kind after the marker's name; returns how
  // many were added.
  Result<int64_t> list(std::string_view table, std::string_view candidates, std::string_view type, int64_t room) {
    const std::string sql =
        fmt::format("SELECT awsid, name FROM {} WHERE id IN ({}) AND name > $2 AND path LIKE $3 ORDER BY name LIMIT $4",
                    table, candidates);
    const std::string after = marker.EntityName;
    marker.EntityName.clear();
    auto rows = q.Query(sql, policy.ID, after, like, room + 1);
    if (!rows) return Unexpected(dbError(rows.error()));
    int64_t added = 0;
    for (const auto& r : *rows) {
      if (added == room) {
        out.IsTruncated = true;
        break;
      }
      auto id = r.Get<std::string>(0);
      auto name = r.Get<std::string>(1);
      if (!id || !name) return Unexpected(dbError(id ? name.error() : id.error()));
      if (type == "User")
        out.PolicyUsers.push_back({*id, *name});
      else
        out.PolicyGroups.push_back({*id, *name});
      marker.EntityName = *name;
      ++added;
    }
    if (out.IsTruncated)
      marker.EntityType = std::string(type);
    else
      marker.EntityName.clear();
    out.Marker = encodeListEntitiesForPolicyMarker(marker);
    return added;
  }

  Result<int64_t> users(const std::string& usage, int64_t room) {
    std::string candidates;
    if (usage == "PermissionsPolicy")
      candidates = "SELECT user_id FROM iam_managed_policy_users WHERE policy_id = $1";
    else if (usage == "PermissionsBoundary")
      candidates = "SELECT user_id FROM iam_permissions_boundary WHERE policy_id = $1";
    else if (usage.empty()) {
      candidates =
          "SELECT user_id FROM iam_managed_policy_users WHERE policy_id = $1 UNION "
          "SELECT user_id FROM iam_permissions_boundary WHERE policy_id = $1";
    } else {
      return Unexpected(codeError(145));
    }
    return list("iam_users", candidates, "User", room);
  }
  Result<int64_t> groups(int64_t room) {
    return list("iam_groups", "SELECT group_id FROM iam_managed_policy_groups WHERE policy_id = $1", "Group", room);
  }
};

}  // namespace

Outcome<ListEntitiesForPolicyOutput> ListEntitiesForPolicy(const Context& ctx, const AuthParams& auth,
                                                           const std::string& entityFilter, const std::string& marker,
                                                           int64_t maxItems, std::string pathPrefix,
                                                           const std::string& policyArn,
                                                           const std::string& policyUsageFilter) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  static const std::string_view filters[] = {"", "User", "Role", "Group", "LocalManagedPolicy", "AWSManagedPolicy"};
  const bool filterOK = std::find(std::begin(filters), std::end(filters), entityFilter) != std::end(filters);
  const bool usageOK = policyUsageFilter.empty() || policyUsageFilter == "PermissionsPolicy" ||
                       policyUsageFilter == "PermissionsBoundary";
  if (APIErrorCode c = firstFailure({filterOK ? code::kNone : 144, validateMarker(marker), validateMaxItems(maxItems),
                                     validatePathTypeArgument(pathPrefix, false),
                                     validatePolicyArnTypeArgument(policyArn, true), usageOK ? code::kNone : 145})) {
    return {.Code = c};
  }
  if (maxItems == 0) maxItems = 1000;
  if (pathPrefix.empty()) pathPrefix = "/";
  Querier q(ctx, s->db());
  auto p = loadManagedPolicyByArn(q, policyArn);
  if (!p) return {.Code = readingFailure(*s, p.error())};
  if (Error e = checkPermission(*s, q, auth, "iam:ListEntitiesForPolicy", "policy", p->Path, p->Name)) {
    return {.Code = readingFailure(*s, e)};
  }
  const int64_t n = adjustMaxItems(maxItems);
  if (entityFilter == "Group" && policyUsageFilter == "PermissionsBoundary") return {.Code = 146};
  auto m = decodeListEntitiesForPolicyMarker(marker);
  if (!m) return {.Code = readingFailure(*s, m.error())};
  ListEntitiesForPolicyOutput out;
  listing l{q, *p, likePrefix(pathPrefix), *m, out};
  auto fail = [&](const Error& e) { return Outcome<ListEntitiesForPolicyOutput>{.Code = readingFailure(*s, e)}; };
  const bool fromUsers = m->EntityType.empty() || m->EntityType == "User";
  if (entityFilter == "User" || entityFilter == "Group") {
    if (m->EntityType != "" && m->EntityType != entityFilter) return fail(codeError(34));
    auto r = entityFilter == "User" ? l.users(policyUsageFilter, n) : l.groups(n);
    if (!r) return fail(r.error());
    return {std::move(out), code::kNone};
  }
  if (!entityFilter.empty()) return fail(codeError(143));
  int64_t listed = 0;
  if (fromUsers) {
    auto r = l.users(policyUsageFilter, n);
    if (!r) return fail(r.error());
    listed = *r;
  }
  // Groups follow whenever the users did not end the page, also when they
  // filled it exactly (the one row read past the page tells which).
  if (!out.IsTruncated) {
    if (listed == n) {
      auto more = l.groups(0);
      if (!more) return fail(more.error());
      if (out.IsTruncated) {
        // The page ends with the last user: the next one starts at the groups.
        m->EntityName.clear();
        m->EntityType = "Group";
        out.Marker = encodeListEntitiesForPolicyMarker(*m);
      }
    } else {
      auto r = l.groups(n - listed);
      if (!r) return fail(r.error());
    }
  }
  return {std::move(out), code::kNone};
}

}  // namespace vorerero::iamsys
