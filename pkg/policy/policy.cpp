/*
 * Reads, checks, evaluates and writes bucket policies. Both parse entry points pass their JSON
 * through parse, which fills a Policy by way of Statement::UnmarshalJSON and then validates it
 * against the bucket. Reading builds a local object and moves it into place only after isValid
 * passes, so a failed read leaves the target as it was. Writing runs the same checks first, so an
 * invalid policy gives an error and no JSON. For a request, Statement::IsAllowed matches
 * principal, action, resource and conditions and lets the effect decide.
 */
#include "pkg/policy/policy.h"

#include <fmt/format.h>

#include <array>

#include "pkg/policy/document.h"
#include "pkg/policy/read_json.h"
#include "pkg/wildcard/match.h"
#include "s3client/pkg/set/string_set_json.h"

namespace vorerero::policy {

namespace {

// object tells which kind of resource a statement must have for the action; Statement::isValid
// relies on it.
struct actionRow {
  std::string_view name;
  bool object;
};

// The array size must equal the number of rows. A larger size would add rows with an empty name,
// and findAction would then accept the empty action.
constexpr std::array<actionRow, 20> kActions = {{
    {"s3:AbortMultipartUpload", true},
    {"s3:CreateBucket", false},
    {"s3:DeleteBucket", false},
    {"s3:DeleteBucketPolicy", false},
    {"s3:DeleteObject", true},
    {"s3:DeleteObjectVersion", true},
    {"s3:GetBucketLocation", false},
    {"s3:GetBucketNotification", false},
    {"s3:GetBucketPolicy", false},
    {"s3:GetObject", true},
    {"s3:GetObjectVersion", true},
    {"s3:HeadBucket", false},
    {"s3:ListAllMyBuckets", false},
    {"s3:ListBucket", false},
    {"s3:ListBucketMultipartUploads", false},
    {"s3:ListMultipartUploadParts", true},
    {"s3:ListenBucketNotification", false},
    {"s3:PutBucketNotification", false},
    {"s3:PutBucketPolicy", false},
    {"s3:PutObject", true},
}};

// Compares whole names, so a wildcard such as "s3:*" is not found. The pointer leads into the
// constant table and stays valid.
const actionRow* findAction(std::string_view a) {
  for (const actionRow& r : kActions) {
    if (r.name == a) return &r;
  }
  return nullptr;
}

// Accepts the bare string "*" as a short form of {"AWS": "*"}; another bare string is an error,
// even a name that would be fine under "AWS".
Error readPrincipal(const Json& j, Principal& p, bool strict) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    if (s != "*") return errors::Errorf("invalid principal '{}'", s);
    p.AWS = s3client::set::CreateStringSet("*");
    return {};
  }
  Principal out;
  const Member members[] = {{"AWS", [&](const Json& v) -> Error {
                               try {
                                 // The set's conversion reports bad input by throwing; it is
                                 // turned into an Error here because the readers pass failures on
                                 // as return values.
                                 out.AWS = v.get<s3client::set::StringSet>();
                               } catch (const nlohmann::json::exception& e) {
                                 return errors::Errorf("Principal: {}", e.what());
                               }
                               return {};
                             }}};
  VORERERO_RETURN_IF_ERROR(readMembers(j, members, strict, "Principal"));
  p = std::move(out);
  return {};
}

}  // namespace

bool isValidAction(std::string_view action) { return findAction(action) != nullptr; }

// False for an unknown action too, so a false result does not prove a bucket action.
bool isObjectAction(std::string_view action) {
  const actionRow* r = findAction(action);
  return r != nullptr && r->object;
}

Error parseAction(std::string_view action) {
  if (!isValidAction(action)) return errors::Errorf("invalid action '{}'", action);
  return {};
}

// Runs on every check of a bucket policy: the members are not copied.
bool Principal::Match(std::string_view name) const {
  // The member is the pattern and the name is the subject, not the other way round.
  return AWS.Any([name](const std::string& m) { return wildcard::MatchSimple(m, name); });
}

// Carries a rename from oldName to newName into the members and tells whether anything changed.
// For "ann" to "bob", a member "ann" is replaced by "bob", while "an*" stays, as it may cover
// others, and "bob" is added beside it. A member "*" already covers both names and needs nothing;
// "*nn" matches "ann" but does not end in a star, so it brings no change.
bool Principal::Update(const std::string& oldName, const std::string& newName) {
  std::vector<std::string> replaced;
  bool add = false;
  for (const std::string& m : AWS.ToSlice()) {
    if (!wildcard::MatchSimple(m, oldName) || wildcard::MatchSimple(m, newName)) continue;
    if (m == oldName) {
      replaced.push_back(m);
    } else if (!m.empty() && m.back() == '*') {
      add = true;
    }
  }
  // Removal waits until the loop is over, so the members are not changed while they are being
  // walked.
  for (const std::string& m : replaced) AWS.Remove(m);
  if (!replaced.empty() || add) AWS.Add(newName);
  return !replaced.empty() || add;
}

// The tests stop at the first that fails, so conditions are evaluated only when principal, action
// and resource match. The effect is asked even when the statement does not apply, so it also
// decides the result for that case.
bool Statement::IsAllowed(const Args& args) const {
  auto applies = [&] {
    return Principal.Match(args.AccountName) && Actions.Contains(args.Action) &&
           Resources.Match(kS3Prefix, resourceText(args.BucketName, args.ObjectName), args.ConditionValues) &&
           Conditions.Evaluate(args.ConditionValues, Effect == kDeny);
  };
  return Effect.IsAllowed(applies());
}

Error Statement::isValid() const {
  if (!Effect.IsValid()) return errors::Errorf("invalid Effect {}", Effect.String());
  if (!Principal.IsValid()) return errors::Errorf("invalid Principal {}", Principal.String());
  if (Actions.IsEmpty()) return errors::New("Action must not be empty");
  if (Resources.IsEmpty()) return errors::New("Resource must not be empty");
  for (const std::string& a : Actions.members()) {
    // One resource of the fitting kind is enough for an action, but each action needs one: a
    // statement with both s3:GetObject and s3:ListBucket must have an object resource and a bucket
    // resource.
    bool fits = isObjectAction(a) ? Resources.objectResourceExists() : Resources.bucketResourceExists();
    if (!fits) return errors::Errorf("unsupported Resource found {} for action {}", Resources.String(), a);
  }
  return {};
}

Error Statement::Validate(std::string_view bucket) const {
  VORERERO_RETURN_IF_ERROR(isValid());
  return Resources.Validate(bucket);
}

std::string Statement::String() const {
  return fmt::format("{{{} {} {} {} {} {}}}", SID.String(), Effect.String(), Principal.String(), Actions.String(),
                     Resources.String(), Conditions.String());
}

Result<Json> Statement::MarshalJSON() const {
  VORERERO_RETURN_IF_ERROR(isValid());
  return writeStatementFrame(*this, [&](Json& out) -> Error {
    if (!Principal.IsValid()) return errors::Errorf("invalid principal {}", Principal.String());
    // Written in the object form with a list, even when the principal was read from the bare "*".
    out["Principal"] = Json{{"AWS", Principal.AWS.ToSlice()}};
    // isValid does not look at action names, so a statement built in code could still hold an
    // unknown one; it is stopped here.
    for (const std::string& a : Actions.members()) VORERERO_RETURN_IF_ERROR(parseAction(a));
    VORERERO_TRY(Json actions, Actions.MarshalJSON());
    out["Action"] = std::move(actions);
    VORERERO_TRY(Json resources, Resources.MarshalJSON());
    out["Resource"] = std::move(resources);
    return {};
  });
}

Error Statement::UnmarshalJSON(const Json& j, bool strict) {
  Statement s;
  const Member members[] = {
      {"Sid", [&](const Json& v) { return s.SID.UnmarshalJSON(v); }},
      {"Effect", [&](const Json& v) { return s.Effect.UnmarshalJSON(v); }},
      {"Principal", [&](const Json& v) { return readPrincipal(v, s.Principal, strict); }},
      // A repeated "Action" or "Resource" adds to the earlier ones.
      {"Action",
       [&](const Json& v) -> Error {
         ActionSet more;
         VORERERO_RETURN_IF_ERROR(more.UnmarshalJSON(v, [](const std::string& a) -> Error {
           if (!isValidAction(a)) return errors::Errorf("unsupported action '{}'", a);
           return {};
         }));
         for (const std::string& a : more.members()) s.Actions.Add(a);
         return {};
       }},
      {"Resource",
       [&](const Json& v) -> Error {
         ResourceSet more;
         VORERERO_RETURN_IF_ERROR(more.UnmarshalJSON(v, false));
         // The resources can be moved out because more is dropped right after.
         for (Resource& r : more.members()) s.Resources.Add(std::move(r));
         return {};
       }},
      {"Condition", [&](const Json& v) { return s.Conditions.UnmarshalJSON(v); }},
  };
  VORERERO_RETURN_IF_ERROR(readMembers(j, members, strict, "Statement"));
  // Checked only after all members are read, since actions are tested against resources and the
  // JSON may list them in either order.
  VORERERO_RETURN_IF_ERROR(s.isValid());
  *this = std::move(s);
  return {};
}

Error Policy::isValid() const {
  VORERERO_RETURN_IF_ERROR(validateVersion(Version));
  for (const Statement& s : Statements) VORERERO_RETURN_IF_ERROR(s.isValid());
  // Two statements clash when principals, actions and resources all intersect and their conditions
  // have the same text. The effect is not compared, so an Allow and a Deny can clash too. If one
  // lists s3:GetObject and s3:PutObject and the other only s3:GetObject, the error names
  // s3:GetObject as the shared action.
  return findDuplicates<Statement>(Statements, [](const Statement& a, const Statement& b) -> Error {
    auto principals = a.Principal.Intersection(b.Principal);
    auto actions = a.Actions.Intersection(b.Actions);
    auto resources = a.Resources.Intersection(b.Resources);
    if (principals.IsEmpty() || actions.IsEmpty() || resources.IsEmpty()) return {};
    if (a.Conditions.String() != b.Conditions.String()) return {};
    return errors::Errorf("duplicate principal {}, actions {}, resouces {} found in statements {}, {}",
                          principals.String(), actions.String(), resources.String(), a.String(), b.String());
  });
}

Error Policy::Validate(std::string_view bucket) const {
  VORERERO_RETURN_IF_ERROR(isValid());
  for (const Statement& s : Statements) VORERERO_RETURN_IF_ERROR(s.Validate(bucket));
  return {};
}

bool Policy::UpdatePrincipal(const std::string& oldName, const std::string& newName) {
  bool changed = false;
  // The call stands left of || so that it runs for every statement; the other way round, the first
  // change would keep the later statements from being updated.
  for (Statement& s : Statements) changed = s.UpdatePrincipal(oldName, newName) || changed;
  return changed;
}

Result<Json> Policy::MarshalJSON() const {
  VORERERO_RETURN_IF_ERROR(isValid());
  return writeDocument(ID, Version, Statements);
}

// An invalid policy gives an empty string and the reason is lost; MarshalJSON returns it.
std::string Policy::ToString() const {
  auto j = MarshalJSON();
  return j ? WriteCompact(*j) : std::string();
}

Error Policy::UnmarshalJSON(const Json& j, bool strict) {
  Policy p;
  VORERERO_RETURN_IF_ERROR(
      readDocument<Statement>(j, strict, p.ID, p.Version, p.Statements,
                              [strict](const Json& v, Statement& s) { return s.UnmarshalJSON(v, strict); }));
  VORERERO_RETURN_IF_ERROR(p.isValid());
  *this = std::move(p);
  return {};
}

namespace {

// A policy that cannot be read gives a null pointer and the error. One that reads well but fails
// Validate, for instance on its bucket, comes back together with the error, so callers must test
// the error and not just the pointer.
ParsedPolicy parse(const Result<Json>& j, std::string_view bucket, bool strict) {
  if (!j) return {nullptr, j.error()};
  auto p = std::make_shared<Policy>();
  if (Error err = p->UnmarshalJSON(*j, strict)) return {nullptr, err};
  Error err = p->Validate(bucket);
  return {std::move(p), err};
}

}  // namespace

ParsedPolicy ParseConfig(std::istream& in, std::string_view bucket) { return parse(readJSONStream(in), bucket, true); }

// Differs from ParseConfig in reading from text and in passing strict as false, which reaches the
// document, its statements and their principals.
ParsedPolicy ParsePolicyDocument(std::string_view text, std::string_view bucket) {
  return parse(readJSONText(text), bucket, false);
}

ActionSet NewActionSet(std::initializer_list<std::string> actions) { return ActionSet(actions); }
ResourceSet NewResourceSet(std::initializer_list<Resource> resources) { return ResourceSet(resources); }

Resource NewResource(std::string_view pattern) {
  return Resource(std::string(kS3Prefix), std::string(pattern.substr(0, pattern.find('/'))), std::string(pattern));
}

}  // namespace vorerero::policy
