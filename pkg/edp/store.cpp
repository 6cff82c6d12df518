/*
 * Stores policies as rows of edp_policies and turns documents, rows and reply records into one
 * another. A write parses the document first, copies some fields into columns and keeps the whole
 * document in the policy column; a read parses that column again. Database failures are logged
 * with their cause and answered with a code only. Lists are paged by sequence_number, carried from
 * one call to the next in a marker, and getPolicies loads the documents in the same order for
 * evaluation.
 */
#include "pkg/edp/store.h"

#include <fmt/format.h>

#include <limits>

#include "pkg/base/encoding.h"
#include "pkg/edp/json_member.h"
#include "pkg/pdb/pg_error.h"
#include "pkg/pdb/rows.h"

namespace vorerero::edp {

namespace {

using ojson = nlohmann::ordered_json;

// Times come back as RFC 3339 text, so that every year a document may hold
// survives the trip (the process clock ends in 2262).
constexpr const char* kColumns =
    "id, name, COALESCE(description, '') AS description, created_by, "
    "to_char(created_at, 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') AS created_at, "
    "to_char(updated_at, 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') AS updated_at, sequence_number, policy";

// The zero value of a column goes in as NULL, which NOT NULL refuses.
std::optional<std::string> orNull(const std::string& s) {
  // An empty description takes this way too and comes back as "" through the COALESCE in kColumns.
  if (s.empty()) return std::nullopt;
  return s;
}
std::optional<std::string> orNull(const std::optional<DocumentTime>& t) {
  // A missing time and the zero time of year 1 are treated alike.
  if (!t || t->IsZero()) return std::nullopt;
  return FormatSQLTimestamp(*t);
}

// Covers more than duplicates: 23505 is a repeated key, but 23502, a NULL in a required column,
// counts as well. CreatePolicy answers all of them with kPolicyAlreadyExists.
bool isIntegrityViolation(const std::string& state) {
  for (const char* s : {"23000", "23001", "23502", "23503", "23505", "23514", "23P01"}) {
    if (state == s) return true;
  }
  return false;
}

// The description comes from the request, beside the document; all other fields come from the
// parsed document.
PolicyInfo infoOf(const Policy& p, const std::string& description) {
  return {.ID = p.ID,
          .Name = p.Name,
          .Description = description,
          .CreatedAt = p.CreatedAt,
          .UpdatedAt = p.UpdatedAt,
          .CreatedBy = p.CreatedBy};
}

// One full row. The sequence is kept for the list marker and does not appear in the replies.
struct policyModel {
  PolicyInfo info;
  int64_t sequence = 0;
  Policy policy;
};

Result<DocumentTime> columnTime(const std::string& text) {
  auto t = ParseRFC3339(text);
  if (!t) return Unexpected(errors::Errorf("edp_policies: time \"{}\" does not parse", text));
  return *t;
}

// Stops at the first column that fails, so a row is either read completely or reported as an
// error. Only updated_at may be NULL; UpdatedAt then stays empty.
Result<policyModel> modelFromRow(const pdb::Row& row) {
  policyModel m;
  VORERERO_TRY(m.info.ID, row.Get<std::string>("id"));
  VORERERO_TRY(m.info.Name, row.Get<std::string>("name"));
  VORERERO_TRY(m.info.Description, row.Get<std::string>("description"));
  VORERERO_TRY(m.info.CreatedBy, row.Get<std::string>("created_by"));
  VORERERO_TRY(std::string created, row.Get<std::string>("created_at"));
  VORERERO_TRY(m.info.CreatedAt, columnTime(created));
  VORERERO_TRY(auto updated, row.Get<std::optional<std::string>>("updated_at"));
  if (updated) {
    VORERERO_TRY(m.info.UpdatedAt, columnTime(*updated));
  }
  VORERERO_TRY(m.sequence, row.Get<int64_t>("sequence_number"));
  VORERERO_TRY(pdb::Json doc, row.Get<pdb::Json>("policy"));
  VORERERO_TRY(m.policy, ParsePolicy(doc.text));
  return m;
}

}  // namespace

// The ordered JSON type keeps the keys in the order they are added. "updated-at" and "created-by"
// are left out when they have no value.
ojson PolicyInfo::ToJSON() const {
  ojson j = {{"id", ID}, {"name", Name}, {"description", Description}, {"created-at", FormatRFC3339(CreatedAt)}};
  if (UpdatedAt) j["updated-at"] = FormatRFC3339(*UpdatedAt);
  if (!CreatedBy.empty()) j["created-by"] = CreatedBy;
  return j;
}

ojson GetPolicyResponse::ToJSON() const {
  ojson j = Info.ToJSON();
  j["policy"] = Document;
  return j;
}

ojson ListPoliciesResponse::ToJSON() const {
  ojson list = ojson::array();
  for (const PolicyInfo& p : Policies) list.push_back(p.ToJSON());
  return {{"is-truncated", IsTruncated}, {"marker", Marker}, {"policies", std::move(list)}};
}

// Encodes the last row of a page, for instance {"sequence":7,"id":"p"}, as Base64. expandMarker
// uses only the sequence.
std::string generateMarker(int64_t sequence, const std::string& id) {
  return encoding::Base64Encode(ojson{{"sequence", sequence}, {"id", id}}.dump());
}

// Returns the sequence after which the next page starts. An empty marker, or one without a
// sequence, gives 0 and so starts from the beginning.
std::pair<int64_t, ErrorCode> expandMarker(const std::string& marker) {
  if (marker.empty()) return {0, code::kNone};
  auto bytes = encoding::Base64Decode(marker);
  if (!bytes) return {0, code::kInvalidMarker};
  auto j = nlohmann::json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {0, code::kInvalidMarker};
  const nlohmann::json* seq = Member(j, "sequence");
  if (!seq) return {0, code::kNone};
  if (!seq->is_number_integer()) return {0, code::kInvalidMarker};
  if (seq->is_number_unsigned()) {
    const auto u = seq->get<uint64_t>();
    // A value above the int64 maximum is refused, since the cast would turn it into a negative
    // start.
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return {0, code::kInvalidMarker};
    return {int64_t(u), code::kNone};
  }
  const auto s = seq->get<int64_t>();
  // The parser gives the signed type only to negative numbers, so -5 ends up as 0, the start of
  // the list.
  return {s < 1 ? 0 : s, code::kNone};
}

void dbSys::log(std::string_view message, const Error& err) const {
  if (!logger_) return;
  std::vector<LogField> fields;
  if (err) fields.emplace_back("error", err.Message());
  logger_->Error(message, fields);
}

Coded<CreatePolicyResponse> dbSys::CreatePolicy(const Context& ctx, const std::string& document,
                                                const std::string& description) const {
  auto p = ParsePolicy(document);
  if (!p) return {std::nullopt, code::kMalformedPolicyDocument};
  // Wraps the creation time to fit the optional overload of orNull; the zero time, which stands
  // for a missing key, becomes NULL.
  const std::optional<DocumentTime> created =
      p->CreatedAt.IsZero() ? std::nullopt : std::optional<DocumentTime>(p->CreatedAt);
  auto inserted = db_.Exec(ctx,
                           "INSERT INTO edp_policies (id, name, created_by, description, created_at, updated_at, "
                           "policy) VALUES ($1, $2, $3, $4, $5::timestamp, $6::timestamp, $7)",
                           orNull(p->ID), orNull(p->Name), orNull(p->CreatedBy), orNull(description), orNull(created),
                           orNull(p->UpdatedAt), pdb::Json{p->String()});
  if (!inserted) {
    log("could not create new policy", inserted.error());
    const std::string state = pdb::SQLState(inserted.error());
    // Without an SQLSTATE there is no database verdict to sort by, so the failure is answered as
    // unknown.
    if (state.empty()) return {std::nullopt, code::kUnknownError};
    return {std::nullopt, isIntegrityViolation(state) ? code::kPolicyAlreadyExists : code::kCreateFailure};
  }
  return {infoOf(*p, description), code::kNone};
}

Coded<UpdatePolicyResponse> dbSys::UpdatePolicy(const Context& ctx, const std::string& document,
                                                const std::string& description) const {
  auto p = ParsePolicy(document);
  if (!p) return {std::nullopt, code::kMalformedPolicyDocument};
  if (!p->UpdatedAt) return {std::nullopt, code::kMissingUpdateDate};
  // The name is written to a required column: without one the document is
  // what is wrong, not the database.
  if (p->Name.empty()) return {std::nullopt, code::kMalformedPolicyDocument};
  // created_by and created_at are not in the SET list, so the row keeps the values it was inserted
  // with.
  auto updated = db_.Exec(ctx,
                          "UPDATE edp_policies SET policy = $1, updated_at = $2::timestamp, name = $3, "
                          "description = $4 WHERE id = $5",
                          pdb::Json{p->String()}, orNull(p->UpdatedAt), orNull(p->Name), orNull(description), p->ID);
  if (!updated) {
    log("could not update policy", updated.error());
    return {std::nullopt, code::kUpdateFailure};
  }
  // The count is of rows matched, even if their values stay the same, so 0 means that no row has
  // this id.
  if (*updated == 0) return {std::nullopt, code::kNoSuchPolicy};
  return {infoOf(*p, description), code::kNone};
}

Coded<GetPolicyResponse> dbSys::GetPolicy(const Context& ctx, const std::string& id) const {
  auto row = db_.QueryRow(ctx, fmt::format("SELECT {} FROM edp_policies WHERE id = $1", kColumns), id);
  // Checked before the general failure, so asking for an unknown id is answered without an entry
  // in the log.
  if (!row && errors::Is(row.error(), pdb::ErrNoRows)) return {std::nullopt, code::kNoSuchPolicy};
  Result<policyModel> m = row ? modelFromRow(*row) : Unexpected(row.error());
  if (!m) {
    log(fmt::format("get policy with id: \"{}\"", id), m.error());
    return {std::nullopt, code::kReadFailure};
  }
  try {
    return {GetPolicyResponse{.Info = m->info, .Document = m->policy.String()}, code::kNone};
  } catch (const nlohmann::json::exception&) {
    return {std::nullopt, code::kInternalError};
  }
}

// The number of deleted rows is not looked at: deleting an id that does not exist also returns
// kNone.
ErrorCode dbSys::DeletePolicy(const Context& ctx, const std::string& id) const {
  auto deleted = db_.Exec(ctx, "DELETE FROM edp_policies WHERE id = $1", id);
  if (!deleted) {
    log(fmt::format("delete policy with id: \"{}\"", id), deleted.error());
    return code::kDeleteFailure;
  }
  return code::kNone;
}

Coded<ListPoliciesResponse> dbSys::ListPolicies(const Context& ctx, uint64_t maxItems,
                                                const std::string& marker) const {
  auto [start, bad] = expandMarker(marker);
  if (bad != code::kNone) return {std::nullopt, bad};
  // One row past the page tells whether another page follows, so a page
  // costs one round trip; NULL is no limit.
  std::optional<int64_t> limit;
  // A page of 2 asks for 3 rows. Capping maxItems one below the int64 maximum keeps the added 1
  // from overflowing.
  if (maxItems > 0) limit = int64_t(std::min<uint64_t>(maxItems, std::numeric_limits<int64_t>::max() - 1)) + 1;
  // The comparison excludes the marker's own row, so a page does not repeat the last row of the
  // one before. Since it goes by sequence and not by offset, deletions between two calls do not
  // shift the pages.
  auto rows = db_.Query(
      ctx,
      fmt::format("SELECT {} FROM edp_policies WHERE sequence_number > $1 ORDER BY sequence_number LIMIT $2", kColumns),
      start, limit);
  Result<std::vector<policyModel>> models =
      rows ? pdb::MapRows<policyModel>(*rows, modelFromRow) : Unexpected(rows.error());
  if (!models) {
    log("could not list policies", models.error());
    return {std::nullopt, code::kListFailure};
  }
  ListPoliciesResponse reply;
  // With a limit of 3 and three rows read, the third is dropped and the marker names the second.
  // With two rows the page is complete and the marker stays empty. The limit is at least 2 here,
  // so back() always has a row.
  if (limit && models->size() >= size_t(*limit)) {
    models->resize(size_t(*limit - 1));
    reply.IsTruncated = true;
    reply.Marker = generateMarker(models->back().sequence, models->back().info.ID);
  }
  for (auto& m : *models) reply.Policies.push_back(std::move(m.info));
  return {std::move(reply), code::kNone};
}

// A stored document that does not parse becomes an error for its row; it is not skipped here, so a
// policy is not silently left out.
Result<std::vector<Policy>> dbSys::getPolicies(const Context& ctx) const {
  VORERERO_TRY(pdb::Rows rows, db_.Query(ctx, "SELECT policy FROM edp_policies ORDER BY sequence_number"));
  return pdb::MapRows<Policy>(rows, [](const pdb::Row& row) -> Result<Policy> {
    VORERERO_TRY(pdb::Json doc, row.Get<pdb::Json>(0));
    return ParsePolicy(doc.text);
  });
}

// Gives a fixed message in place of the database's own error, whose cause is neither passed on nor
// logged.
Error dbSys::checkConnectivity(const Context& ctx) const {
  if (!db_.Exec(ctx, "SELECT 1")) return errors::New("can not verify database connectivity");
  return {};
}

}  // namespace vorerero::edp
