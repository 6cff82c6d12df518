/*
 * Has PostgreSQL explain one statement twice in a single transaction, forced first to a custom
 * plan and then to a generic one, and flattens each JSON plan tree into a list of scan
 * descriptions. ScansOf builds the EXECUTE text and owns the transaction; scansIn runs one round
 * in it and hands the parsed plan to collectScans.
 */
#include "pkg/pdb/testing/plans.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/pdb/tx.h"

namespace vorerero::pdb::testing {

namespace {

// Lists a node before its children, so a Bitmap Heap Scan comes ahead of the Bitmap Index Scan
// that feeds it.
void collectScans(const nlohmann::json& node, std::vector<std::string>& out) {
  const std::string type = node.value("Node Type", "");
  if (type.find("Scan") != std::string::npos) {
    std::string scan = type;
    if (node.contains("Index Name")) scan += " using " + node["Index Name"].get<std::string>();
    if (node.contains("Relation Name")) scan += " on " + node["Relation Name"].get<std::string>();
    out.push_back(std::move(scan));
  }
  if (node.contains("Plans"))
    for (const nlohmann::json& child : node["Plans"]) collectScans(child, out);
}

Result<std::vector<std::string>> scansIn(Tx& tx, std::string_view mode, std::string_view sql,
                                         const std::string& execute) {
  // SET LOCAL ends with the transaction, so the forced mode does not stay on the pooled
  // connection.
  VORERERO_RETURN_IF_ERROR(tx.Exec("SET LOCAL plan_cache_mode = " + std::string(mode)));
  VORERERO_RETURN_IF_ERROR(tx.Exec("PREPARE vorerero_plan AS " + std::string(sql)));
  VORERERO_TRY(Row row, tx.QueryRow("EXPLAIN (FORMAT JSON) " + execute));
  // PREPARE refuses a name the session already holds, and the second round uses the same one.
  VORERERO_RETURN_IF_ERROR(tx.Exec("DEALLOCATE vorerero_plan"));
  VORERERO_TRY(std::string text, row.Get<std::string>(0));
  // With exceptions off, malformed text gives a discarded value, which is no array and so ends in
  // the error below.
  const nlohmann::json plan = nlohmann::json::parse(text, nullptr, false);
  if (!plan.is_array() || plan.empty() || !plan[0].contains("Plan"))
    return Unexpected(errors::Errorf("pdb: not an EXPLAIN plan: {}", text));
  std::vector<std::string> scans;
  collectScans(plan[0]["Plan"], scans);
  return scans;
}

}  // namespace

Result<PlanScans> ScansOf(const Context& ctx, const Pool& pool, std::string_view sql,
                          const std::vector<std::string>& args) {
  std::string execute = "EXECUTE vorerero_plan";
  // Args 1 and 'a' give EXECUTE vorerero_plan(1, 'a'); without args there are no parentheses.
  for (size_t i = 0; i < args.size(); ++i) execute += (i == 0 ? "(" : ", ") + args[i];
  if (!args.empty()) execute += ")";
  VORERERO_TRY(Tx tx, pool.Begin(ctx));
  PlanScans out;
  VORERERO_TRY(out.Custom, scansIn(tx, "force_custom_plan", sql, execute));
  VORERERO_TRY(out.Generic, scansIn(tx, "force_generic_plan", sql, execute));
  VORERERO_RETURN_IF_ERROR(tx.Rollback());
  return out;
}

bool AnyScan(const std::vector<std::string>& scans, std::string_view part) {
  return std::any_of(scans.begin(), scans.end(),
                     [&](const std::string& s) { return s.find(part) != std::string::npos; });
}

}  // namespace vorerero::pdb::testing
