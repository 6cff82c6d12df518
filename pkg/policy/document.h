// The document frame both policy languages read: "ID", "Version" and the
// statement list, and the check for overlapping statements.
#pragma once

#include <string>
#include <vector>

#include "pkg/policy/common.h"

namespace vorerero::policy {

// Reads "ID", "Version" and "Statement" (an array of statement objects) of a
// document; readStatement reads one statement.
template <class Statement>
Error readDocument(const Json& j, bool strict, ID& id, std::string& version, std::vector<Statement>& statements,
                   const std::function<Error(const Json&, Statement&)>& readStatement) {
  ID readID;
  std::string readVersion;
  std::vector<Statement> readStatements;
  const Member members[] = {
      {"ID", [&](const Json& v) { return readID.UnmarshalJSON(v); }},
      {"Version", [&](const Json& v) { return readText(v, readVersion, "Version"); }},
      {"Statement",
       [&](const Json& v) -> Error {
         readStatements.clear();
         if (v.is_null()) return {};
         if (!v.is_array()) return errors::Errorf("Statement must be an array, not {}", v.type_name());
         for (const Json& s : v) {
           Statement st;
           VORERERO_RETURN_IF_ERROR(readStatement(s, st));
           readStatements.push_back(std::move(st));
         }
         return {};
       }},
  };
  VORERERO_RETURN_IF_ERROR(readMembers(j, members, strict, "policy"));
  id = std::move(readID);
  version = std::move(readVersion);
  statements = std::move(readStatements);
  return {};
}

// The first pair of statements, earlier first, that overlaps(i, j) says
// are duplicates; the error overlaps builds for it.
template <class Statement>
Error findDuplicates(const std::vector<Statement>& statements,
                     const std::function<Error(const Statement&, const Statement&)>& overlaps) {
  for (size_t i = 0; i < statements.size(); ++i) {
    for (size_t j = i + 1; j < statements.size(); ++j) {
      VORERERO_RETURN_IF_ERROR(overlaps(statements[i], statements[j]));
    }
  }
  return {};
}

// Writes "ID" (when set), "Version" and "Statement".
template <class Statement>
Result<Json> writeDocument(const ID& id, const std::string& version, const std::vector<Statement>& statements) {
  Json out = Json::object();
  if (!id.empty()) {
    VORERERO_TRY(Json j, id.MarshalJSON());
    out["ID"] = std::move(j);
  }
  out["Version"] = version;
  Json list = Json::array();
  for (const Statement& s : statements) {
    VORERERO_TRY(Json j, s.MarshalJSON());
    list.push_back(std::move(j));
  }
  out["Statement"] = std::move(list);
  return out;
}

// Writes "Sid" (when set), "Effect", then the rest, then "Condition" when
// the block is not empty.
template <class Statement>
Result<Json> writeStatementFrame(const Statement& s, const std::function<Error(Json&)>& middle) {
  Json out = Json::object();
  if (!s.SID.empty()) {
    VORERERO_TRY(Json j, s.SID.MarshalJSON());
    out["Sid"] = std::move(j);
  }
  VORERERO_TRY(Json effect, s.Effect.MarshalJSON());
  out["Effect"] = std::move(effect);
  VORERERO_RETURN_IF_ERROR(middle(out));
  if (!s.Conditions.empty()) {
    VORERERO_TRY(Json c, s.Conditions.MarshalJSON());
    out["Condition"] = std::move(c);
  }
  return out;
}

}  // namespace vorerero::policy
