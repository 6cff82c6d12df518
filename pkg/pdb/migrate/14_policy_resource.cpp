#include <string>
#include <vector>

#include "pkg/pdb/migrate/all.h"
#include "pkg/pdb/migrate/update_resource_arn.h"

namespace vorerero::pdb::migrate {

namespace {

// A policy table and its primary key columns (all read back as text and
// bound as text in the update).
struct PolicyTable {
  std::string_view name;
  std::string_view key1;
  std::string_view key2;  // empty for a one-column key
};

constexpr PolicyTable kTables[] = {
    {"iam_user_policies", "user_id", "name"},
    {"iam_policy_versions", "policy_id", "version_id"},
    {"iam_group_policies", "group_id", "name"},
    {"iam_bucket_based_policies", "bucket", ""},
};

std::string KeyList(const PolicyTable& t) {
  std::string s = std::string(t.key1) + "::text";
  if (!t.key2.empty()) s += ", " + std::string(t.key2) + "::text";
  return s;
}

Error RewriteTable(Tx& tx, const PolicyTable& t) {
  // Table and column names are the constants above, never input.
  const std::string select = "SELECT " + KeyList(t) + ", policy::text FROM " + std::string(t.name);
  std::string update =
      "UPDATE " + std::string(t.name) + " SET policy = $1 WHERE " + std::string(t.key1) + "::text = $2";
  if (!t.key2.empty()) update += " AND " + std::string(t.key2) + "::text = $3";
  VORERERO_TRY(auto rows, tx.Query(select));
  const int policy_col = t.key2.empty() ? 1 : 2;
  for (const Row& row : rows) {
    VORERERO_TRY(auto k1, row.Get<std::string>(0));
    VORERERO_TRY(auto text, row.Get<std::string>(policy_col));
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !updateResourceARN(doc)) continue;
    Result<int64_t> r;
    if (t.key2.empty()) {
      r = tx.Exec(update, doc.dump(), k1);
    } else {
      VORERERO_TRY(auto k2, row.Get<std::string>(1));
      r = tx.Exec(update, doc.dump(), k1, k2);
    }
    if (!r) return r.error();
  }
  return {};
}

Error Up(Tx& tx) {
  for (const PolicyTable& t : kTables) {
    if (Error e = RewriteTable(tx, t)) return e;
  }
  return {};
}

}  // namespace

Migration M14PolicyResource() { return {14, "policy_resource", Up, NoOp}; }

}  // namespace vorerero::pdb::migrate
