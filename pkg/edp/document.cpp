/*
 * Reads policy documents from JSON, tests file names, metadata and texts against their conditions,
 * and writes them back as JSON. ParsePolicy parses the text and PolicyFromJSON builds the policy
 * member by member. The UnmarshalJSON methods collect their results in locals and assign the
 * fields only after the last check, so a failed read leaves a filter or condition as it was.
 * Errors travel up as return values, and the first one ends the read.
 */
#include "pkg/edp/document.h"

#include <algorithm>

#include "pkg/edp/json_member.h"

namespace vorerero::edp {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

const Error errMalformed = errors::New("malformed policy document");
const Error errFileFilterEmpty = errors::New("file filter is empty");
const Error errFileFilterInvalid = errors::New("invalid file filter in policy condition");
const Error errContradictionAny = errors::New("file filter contradiction include any and exclude any");
const Error errContradictionNone = errors::New("file filter contradiction include none and exclude none");

Error wrongType(std::string_view key) { return errors::Errorf("policy document: \"{}\" has the wrong type", key); }

Result<std::string> textMember(const json& j, std::string_view key) {
  const json* v = Member(j, key);
  // A member that is not found reads as an empty string, so callers cannot tell it from an empty
  // text.
  if (!v) return std::string();
  if (!v->is_string()) return Unexpected(wrongType(key));
  return v->get<std::string>();
}

Result<std::optional<DocumentTime>> timeMember(const json& j, std::string_view key) {
  const json* v = Member(j, key);
  // Absence is an empty optional and no error, which lets the caller keep its default.
  if (!v) return std::optional<DocumentTime>();
  if (!v->is_string()) return Unexpected(wrongType(key));
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return Unexpected(errors::Errorf("policy document: \"{}\" is not an RFC 3339 time", key));
  return std::optional<DocumentTime>(*t);
}

// A list of texts as a set; nullopt when v is not such a list.
std::optional<StringSet> textSet(const json& v) {
  // One element that is not a string rejects the whole list, while an empty array gives an empty
  // set.
  if (!v.is_array()) return std::nullopt;
  StringSet s;
  for (const json& e : v) {
    if (!e.is_string()) return std::nullopt;
    s.Add(e.get<std::string>());
  }
  return s;
}

// One side of a file filter. Unset (nullptr, no error) for a value that is
// neither a list of texts nor a text.
Result<std::shared_ptr<const FileExtensionSet>> extensionSet(const json& v, bool emptyListFails) {
  if (auto set = textSet(v)) {
    // FileFilter::UnmarshalJSON sets emptyListFails for the include side only: an empty "filetype"
    // list is an error, an empty "exclude" list is accepted.
    if (set->IsEmpty() && emptyListFails) return Unexpected(errFileFilterEmpty);
    return std::shared_ptr<const FileExtensionSet>(std::make_shared<FileExtensions>(std::move(*set)));
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // The two words are matched exactly, so "any" in lower case is an invalid filter.
    if (s == "Any") return std::shared_ptr<const FileExtensionSet>(std::make_shared<FileExtensionAny>());
    if (s == "None") return std::shared_ptr<const FileExtensionSet>(std::make_shared<FileExtensionNone>());
    return Unexpected(errFileFilterInvalid);
  }
  return std::shared_ptr<const FileExtensionSet>();
}

// The most an expiry may add: 200 years, so that now plus it stays well
// inside the clock's range (year 2262) for decades.
constexpr uint64_t kMaxExpiryMinutes = 200ULL * 366 * 24 * 60;

Result<ExpirationParams> expirationParams(const json& j) {
  if (!j.is_object()) return Unexpected(errors::New("expire action: \"arguments\" is not an object"));
  ExpirationParams p;
  struct Field {
    const char* key;
    uint64_t ExpirationParams::*field;
    uint64_t minutes;
  };
  // The last column is the length in minutes, with a year taken as 366 days and a month as 31, the
  // longest each can be. The total is thus an upper bound: one year and one month count as 527040
  // + 44640 = 571680 minutes.
  const Field fields[] = {{"years", &ExpirationParams::Years, 366ULL * 1440},
                          {"months", &ExpirationParams::Months, 31ULL * 1440},
                          {"days", &ExpirationParams::Days, 1440},
                          {"hours", &ExpirationParams::Hours, 60},
                          {"minutes", &ExpirationParams::Minutes, 1}};
  uint64_t total = 0;
  for (const Field& f : fields) {
    const json* v = Member(j, f.key);
    if (!v) continue;
    // The parser stores only non-negative integers as unsigned, so -1, 1.5 and "3" all fail here.
    if (!v->is_number_unsigned()) return Unexpected(errors::Errorf("expire action: \"{}\" is not a count", f.key));
    const uint64_t n = v->get<uint64_t>();
    // The division comes first because it keeps n * f.minutes from overflowing; the sum then adds
    // two numbers that are each within the limit of 105408000. 200 years reach that limit exactly
    // and pass, and one minute more fails.
    if (n > kMaxExpiryMinutes / f.minutes || (total += n * f.minutes) > kMaxExpiryMinutes) {
      return Unexpected(errors::New("expire action: the expiry lies too far ahead"));
    }
    p.*f.field = n;
  }
  return p;
}

Result<std::vector<std::shared_ptr<const Action>>> actions(const json* list) {
  std::vector<std::shared_ptr<const Action>> out;
  if (!list) return out;
  if (!list->is_array()) return Unexpected(wrongType("actions"));
  for (const json& a : *list) {
    if (a.is_null()) continue;  // an entry with no action text
    if (!a.is_object()) return Unexpected(wrongType("actions"));
    VORERERO_TRY(std::string type, textMember(a, "action"));
    const json* args = Member(a, "arguments");
    // Another type, or an entry without one, is skipped without an error. Such a document still
    // loads, but the skipped action is gone when the policy is written back.
    if (type == "encrypt") {
      out.push_back(std::make_shared<EncryptionAction>());
    } else if (type == "expire") {
      if (!args) return Unexpected(errors::New("expire action without arguments"));
      VORERERO_TRY(ExpirationParams p, expirationParams(*args));
      out.push_back(std::make_shared<ExpirationAction>(p));
    }
  }
  return out;
}

// A null result means that the condition lacks this filter, which Condition treats differently
// from a filter that is present but empty. The object is filled while still mutable and handed out
// as const.
template <class F>
Result<std::shared_ptr<const F>> filter(const json& cond, std::string_view key) {
  const json* v = Member(cond, key);
  if (!v) return std::shared_ptr<const F>();
  auto f = std::make_shared<F>();
  VORERERO_RETURN_IF_ERROR(f->UnmarshalJSON(*v));
  return std::shared_ptr<const F>(std::move(f));
}

}  // namespace

bool FileExtensions::Contains(std::string_view key) const {
  return elements_.Any([key](const std::string& ext) {
    // The extension is given without its dot, and the dot must stand just before it: for "gz", the
    // keys "a.tar.gz" and ".gz" match, "gz" and "logz" do not. The size test comes first because
    // it keeps the index of the dot from wrapping below zero.
    return key.size() > ext.size() && key.ends_with(ext) && key[key.size() - ext.size() - 1] == '.';
  });
}

ojson FileExtensions::MarshalJSON() const { return elements_.ToSlice(); }

bool FileFilter::FileIncluded(std::string_view key) const {
  if (!include_) return false;
  // Exclusion wins: with include "Any" and exclude ["pdf"], "a.pdf" is left out and "a.txt" is
  // included.
  if (exclude_ && exclude_->Contains(key)) return false;
  return include_->Contains(key);
}

ojson FileFilter::MarshalJSON() const {
  // An unset include side is written as null, whereas an unset exclude side is left out.
  ojson j = {{"filetype", include_ ? include_->MarshalJSON() : ojson(nullptr)}};
  if (exclude_) j["exclude"] = exclude_->MarshalJSON();
  return j;
}

Error FileFilter::UnmarshalJSON(const json& j) {
  if (!j.is_object()) return wrongType("filetype-filter");
  const json* in = Member(j, "filetype");
  const json* ex = Member(j, "exclude");
  std::shared_ptr<const FileExtensionSet> include, exclude;
  if (in) {
    auto s = extensionSet(*in, true);
    if (!s) return s.error();
    include = *s;
  }
  if (ex) {
    auto s = extensionSet(*ex, false);
    if (!s) return s.error();
    exclude = *s;
  }
  // A string that gets this far is "Any" or "None", since extensionSet has refused the others.
  // "Any" against "None" is allowed in either order; only the same word on both sides is a
  // contradiction.
  if (in && ex && in->is_string() && ex->is_string() && *in == *ex) {
    return in->get_ref<const std::string&>() == "None" ? errContradictionNone : errContradictionAny;
  }
  include_ = std::move(include);
  exclude_ = std::move(exclude);
  return {};
}

bool MetadataFilter::Matches(const Metadata& metadata) const {
  // Labels are joined by "and", the values of one label by "or". If the filter accepts a or b for
  // "author" and pdf for "type", metadata with author [b, c] and type [pdf] matches, and metadata
  // without "type" does not.
  return std::all_of(elements_.begin(), elements_.end(), [&](const auto& entry) {
    auto it = metadata.find(entry.first);
    return it != metadata.end() && std::any_of(it->second.begin(), it->second.end(),
                                               [&](const std::string& v) { return entry.second.Contains(v); });
  });
}

ojson MetadataFilter::MarshalJSON() const {
  ojson list = ojson::array();
  // The map is ordered by label, so the entries are written in that order and not in the order of
  // the document read.
  for (const auto& [label, values] : elements_) list.push_back({{"label", label}, {"value", values.ToSlice()}});
  return list;
}

Error MetadataFilter::UnmarshalJSON(const json& j) {
  if (!j.is_array()) return wrongType("metadata-filter");
  std::map<std::string, StringSet> elements;
  for (const json& md : j) {
    if (md.is_null()) {
      // Stores the empty label with an empty set, the same result as for an empty object.
      elements[""] = StringSet();
      continue;
    }
    if (!md.is_object()) return wrongType("metadata-filter");
    auto label = textMember(md, "label");
    if (!label) return label.error();
    StringSet values;
    if (const json* v = Member(md, "value")) {
      auto set = textSet(*v);
      if (!set) return wrongType("value");
      values = std::move(*set);
    }
    // A repeated label replaces the earlier entry: "author" with a and later with b leaves only b.
    elements[*label] = std::move(values);
  }
  elements_ = std::move(elements);
  return {};
}

bool ContentFilter::MatchesAny(const Texts& texts) const {
  return values_.Any([&](const std::string& word) {
    // This is a case-sensitive substring search with no regard to word limits, so "art" is found
    // in "party".
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(word) != std::string::npos; });
  });
}

ojson ContentFilter::MarshalJSON() const { return values_.ToSlice(); }

Error ContentFilter::UnmarshalJSON(const json& j) {
  auto set = textSet(j);
  if (!set) return wrongType("content-filter");
  values_ = std::move(*set);
  return {};
}

bool Condition::MatchMetadata(const Metadata& metadata) const { return !metadata_ || metadata_->Matches(metadata); }

bool Condition::MatchContent(const Texts& texts) const { return content_ && content_->MatchesAny(texts); }

bool Condition::FileIncluded(std::string_view key) const { return fileType_ && fileType_->FileIncluded(key); }

ojson Condition::MarshalJSON() const {
  // A default-constructed value would be null; starting from an object writes a condition without
  // filters as {}.
  ojson j = ojson::object();
  if (metadata_) j["metadata-filter"] = metadata_->MarshalJSON();
  if (content_) j["content-filter"] = content_->MarshalJSON();
  if (fileType_) j["filetype-filter"] = fileType_->MarshalJSON();
  return j;
}

Error Condition::UnmarshalJSON(const json& j) {
  if (!j.is_object()) return wrongType("conditions");
  auto md = filter<MetadataFilter>(j, "metadata-filter");
  if (!md) return md.error();
  auto content = filter<ContentFilter>(j, "content-filter");
  if (!content) return content.error();
  auto file = filter<FileFilter>(j, "filetype-filter");
  if (!file) return file.error();
  metadata_ = *md;
  content_ = *content;
  fileType_ = *file;
  return {};
}

ojson ExpirationAction::MarshalJSON() const {
  // Units that are 0 are written too, so a document that gave only "days" comes back with all five
  // members.
  return {{"action", "expire"},
          {"arguments",
           {{"years", Params.Years},
            {"months", Params.Months},
            {"days", Params.Days},
            {"hours", Params.Hours},
            {"minutes", Params.Minutes}}}};
}

void Policy::apply(Evaluation& e) const {
  // The actions share one Evaluation, so of two "expire" actions the later one's parameters
  // remain.
  for (const auto& a : Actions) a->apply(e);
}

bool Policy::matchesFileName(std::string_view key) const {
  // A missing condition list and an empty one both give false.
  return Conditions &&
         std::any_of(Conditions->begin(), Conditions->end(), [key](const auto& c) { return c->FileIncluded(key); });
}

bool Policy::hasMetadataFilters() const {
  return Conditions &&
         std::any_of(Conditions->begin(), Conditions->end(), [](const auto& c) { return c->HasMetadataFilter(); });
}

bool Policy::hasContentFilters() const {
  return Conditions &&
         std::any_of(Conditions->begin(), Conditions->end(), [](const auto& c) { return c->HasContentFilter(); });
}

ojson Policy::MarshalJSON() const {
  ojson j = {{"id", ID}, {"name", Name}, {"created-by", CreatedBy}, {"created-at", FormatRFC3339(CreatedAt)}};
  // Keeps a missing list, written as null, apart from an empty one, written as [].
  if (Conditions) {
    ojson list = ojson::array();
    for (const auto& c : *Conditions) list.push_back(c->MarshalJSON());
    j["conditions"] = std::move(list);
  } else {
    j["conditions"] = nullptr;
  }
  ojson acts = ojson::array();
  for (const auto& a : Actions) acts.push_back(a->MarshalJSON());
  j["actions"] = std::move(acts);
  if (UpdatedAt) j["updated-at"] = FormatRFC3339(*UpdatedAt);
  return j;
}

Result<Policy> PolicyFromJSON(const json& j) {
  if (!j.is_object()) return Unexpected(errMalformed);
  Policy p;
  VORERERO_TRY(p.ID, textMember(j, "id"));
  VORERERO_TRY(p.Name, textMember(j, "name"));
  VORERERO_TRY(p.CreatedBy, textMember(j, "created-by"));
  VORERERO_TRY(auto created, timeMember(j, "created-at"));
  if (created) p.CreatedAt = *created;
  VORERERO_TRY(p.UpdatedAt, timeMember(j, "updated-at"));
  if (const json* conds = Member(j, "conditions")) {
    if (!conds->is_array()) return Unexpected(wrongType("conditions"));
    // Must come before the loop, so that an empty array becomes a present but empty list instead
    // of nullopt.
    p.Conditions.emplace();
    for (const json& c : *conds) {
      // Unlike a null action, which is skipped, a null condition is an error; the loops over
      // Conditions dereference each element without a test.
      if (c.is_null()) return Unexpected(errors::New("policy document: a condition is null"));
      auto cond = std::make_shared<Condition>();
      VORERERO_RETURN_IF_ERROR(cond->UnmarshalJSON(c));
      p.Conditions->push_back(std::move(cond));
    }
  }
  VORERERO_TRY(p.Actions, actions(Member(j, "actions")));
  return p;
}

Result<Policy> ParsePolicy(std::string_view text) {
  // The last argument turns exceptions off, so malformed text gives a discarded value that has to
  // be tested before use.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Unexpected(errMalformed);
  return PolicyFromJSON(j);
}

}  // namespace vorerero::edp
