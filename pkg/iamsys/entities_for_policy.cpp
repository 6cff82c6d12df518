// The users and groups that use a managed policy, paged across both.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/base/encoding.h"
#include "pkg/iamsys/operation_support.h"
#include "pkg/iamsys/policy_operations.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

// Position from which the next page resumes, sent to the client as an opaque string. An empty
// EntityName means from the start of the kind, and an empty EntityType means the users come first.
struct ListEntitiesForPolicyMarker {
  std::string EntityName;
  std::string EntityType;  // "User", "Group" or empty
};

// The replace handler turns invalid UTF-8 in a name into the replacement character, where the
// default handler would throw from dump.
std::string encodeListEntitiesForPolicyMarker(const ListEntitiesForPolicyMarker& m) {
  nlohmann::ordered_json j;
  j["entityName"] = m.EntityName;
  j["entityType"] = m.EntityType;
  return encoding::Base64Encode(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Empty text is a first page and gives an empty marker. Text that is not Base64, not JSON or not a
// JSON object fails with code 33.
Result<ListEntitiesForPolicyMarker> decodeListEntitiesForPolicyMarker(const std::string& text) {
  ListEntitiesForPolicyMarker m;
  if (text.empty()) return m;
  auto raw = encoding::Base64Decode(text);
  if (!raw) return Unexpected(codeError(33));
  // With exceptions turned off, a parse failure gives a discarded value. That value is not an
  // object, so the next check catches it too.
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object()) return Unexpected(codeError(33));
  // A missing or null member leaves the field empty and is accepted; a value of another type, such
  // as a number, is refused.
  auto member = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
    return it == j.end() || it->is_string() || it->is_null();
  };
  if (!member("entityName", m.EntityName) || !member("entityType", m.EntityType)) return Unexpected(codeError(33));
  return m;
}

// One page being built. Policy, marker and output are references, so they must outlive this
// object, and list changes the caller's marker and output in place.
struct listing {
  const Querier& q;
  const ManagedPolicyModel& policy;
  std::string like;
  ListEntitiesForPolicyMarker& marker;
  ListEntitiesForPolicyOutput& out;

  // Up to room entities of the kind after the marker's name; returns how
  // many were added.
  Result<int64_t> list(std::string_view table, std::string_view candidates, std::string_view type, int64_t room) {
    // Only the table and the subquery are formatted in, both literals from users and groups; the
    // values are bound. The subquery must use $1 for the policy, as $2 to $4 are taken here.
    // Resuming by name > $2 needs the same ordering by name.
    const std::string sql =
        fmt::format("SELECT awsid, name FROM {} WHERE id IN ({}) AND name > $2 AND path LIKE $3 ORDER BY name LIMIT $4",
                    table, candidates);
    // Copied before the clear below, because the query still needs the old name while the marker
    // starts collecting the new one.
    const std::string after = marker.EntityName;
    marker.EntityName.clear();
    // One row more than fits is requested, to learn whether another page exists without a count
    // query. With room 2 and the names ann, bob and cat, LIMIT is 3, cat only sets IsTruncated,
    // and the marker stays at bob.
    VORERERO_TRY(auto rows, dbResult(q.Query(sql, policy.ID, after, like, room + 1)));
    int64_t added = 0;
    for (const auto& r : rows) {
      if (added == room) {
        out.IsTruncated = true;
        break;
      }
      VORERERO_TRY(auto id, dbResult(r.Get<std::string>(0)));
      VORERERO_TRY(auto name, dbResult(r.Get<std::string>(1)));
      if (type == "User")
        out.PolicyUsers.push_back({id, name});
      else
        out.PolicyGroups.push_back({id, name});
      marker.EntityName = name;
      ++added;
    }
    // A finished kind clears the name, so that a following call for groups starts at their
    // beginning instead of after the last user name.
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
      // A user who has the policy both attached and as boundary is still listed once.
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

Answer<ListEntitiesForPolicyOutput> ListEntitiesForPolicy(const Context& ctx, const AuthParams& auth,
                                                          const std::string& entityFilter, const std::string& marker,
                                                          int64_t maxItems, std::string pathPrefix,
                                                          const std::string& policyArn,
                                                          const std::string& policyUsageFilter) {
  // Role and the two managed policy filters pass this check but are refused later with code 143,
  // while an unknown word gets 144.
  static const std::string_view filters[] = {"", "User", "Role", "Group", "LocalManagedPolicy", "AWSManagedPolicy"};
  const bool filterOK = std::find(std::begin(filters), std::end(filters), entityFilter) != std::end(filters);
  const bool usageOK = policyUsageFilter.empty() || policyUsageFilter == "PermissionsPolicy" ||
                       policyUsageFilter == "PermissionsBoundary";
  return reading(
      ctx,
      {filterOK ? code::kNone : 144, validateMarker(marker), validateMaxItems(maxItems),
       validatePathTypeArgument(pathPrefix, false), validatePolicyArnTypeArgument(policyArn, true),
       usageOK ? code::kNone : 145},
      [&](const service& s, const Querier& q) -> Result<ListEntitiesForPolicyOutput> {
        // Done after validation, which saw the prefix as the client sent it.
        if (pathPrefix.empty()) pathPrefix = "/";
        // The policy is loaded before the permission check because that check needs its path and
        // name.
        VORERERO_TRY(auto p, loadManagedPolicyByArn(q, policyArn));
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:ListEntitiesForPolicy", "policy", p.Path, p.Name));
        const int64_t n = adjustMaxItems(maxItems == 0 ? 1000 : maxItems);
        // Each filter is valid alone, so the pair has to be tested separately.
        if (entityFilter == "Group" && policyUsageFilter == "PermissionsBoundary") {
          return Unexpected(unlogged(codeError(146)));
        }
        VORERERO_TRY(auto m, decodeListEntitiesForPolicyMarker(marker));
        ListEntitiesForPolicyOutput out;
        listing l{q, p, likePrefix(pathPrefix), m, out};
        const bool fromUsers = m.EntityType.empty() || m.EntityType == "User";
        if (entityFilter == "User" || entityFilter == "Group") {
          // A marker from a listing of the other kind would apply a user name to groups or the
          // reverse, so it fails with code 34.
          if (m.EntityType != "" && m.EntityType != entityFilter) return Unexpected(codeError(34));
          VORERERO_RETURN_IF_ERROR(entityFilter == "User" ? l.users(policyUsageFilter, n) : l.groups(n));
          return out;
        }
        if (!entityFilter.empty()) return Unexpected(codeError(143));
        int64_t listed = 0;
        if (fromUsers) {
          VORERERO_TRY(listed, l.users(policyUsageFilter, n));
        }
        // Groups follow whenever the users did not end the page, also when they
        // filled it exactly (the one row read past the page tells which).
        if (!out.IsTruncated) {
          // With n = 3 and 2 users listed, groups get room for 1. With 3 users listed, room is 0:
          // the query reads a single group, adds none, and only reports whether one exists.
          if (listed == n) {
            VORERERO_RETURN_IF_ERROR(l.groups(0));
            if (out.IsTruncated) {
              // The page ends with the last user: the next one starts at the groups.
              m.EntityName.clear();
              m.EntityType = "Group";
              out.Marker = encodeListEntitiesForPolicyMarker(m);
            }
          } else {
            VORERERO_RETURN_IF_ERROR(l.groups(n - listed));
          }
        }
        return out;
      });
}

}  // namespace vorerero::iamsys
