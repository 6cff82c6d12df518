/*
 * Walks a policy document from its Statement down to the Resource strings, each level accepting
 * one element or a list and passing up whether anything changed.
 */
#include "pkg/pdb/migrate/update_resource_arn.h"

#include <string_view>

namespace vorerero::pdb::migrate {

namespace {

constexpr std::string_view kOldPrefix = "arn:aws:iam:::";
constexpr std::string_view kNewPrefix = "arn:aws:iam::vorerero:";

// Policy grammar allows one element or a list of them in both places.
template <class F>
bool ForOneOrEach(nlohmann::json& v, F&& fn) {
  if (!v.is_array()) return fn(v);
  bool changed = false;
  // The |= does not short-circuit, so elements after the first change are still rewritten.
  for (auto& e : v) changed |= fn(e);
  return changed;
}

bool RewriteResource(nlohmann::json& r) {
  if (!r.is_string()) return false;
  const std::string& s = r.get_ref<const std::string&>();
  if (s.rfind(kOldPrefix, 0) != 0) return false;
  r = std::string(kNewPrefix) + s.substr(kOldPrefix.size());
  return true;
}

bool RewriteStatement(nlohmann::json& st) {
  if (!st.is_object()) return false;
  auto it = st.find("Resource");
  return it != st.end() && ForOneOrEach(*it, RewriteResource);
}

}  // namespace

bool updateResourceARN(nlohmann::json& doc) {
  if (!doc.is_object()) return false;
  auto it = doc.find("Statement");
  return it != doc.end() && ForOneOrEach(*it, RewriteStatement);
}

}  // namespace vorerero::pdb::migrate
