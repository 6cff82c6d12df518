/*
 * Parses, matches, checks and writes ARN patterns. parseResource cuts a text into prefix, bucket
 * and pattern, where the pattern still includes the bucket, so prefix plus pattern gives the text
 * back. ResourceSet keys its members by that text, which drops duplicates and fixes the order of
 * output and of checks.
 */
#include "pkg/policy/resource.h"

#include <fmt/format.h>

#include "pkg/policy/action_set.h"
#include "pkg/wildcard/match.h"

namespace vorerero::policy {

// The template is compiled from the member because the parameter has been moved from by then; this
// relies on Pattern being declared before compiled_. Copies share the template, and changing
// Pattern later does not rebuild it.
Resource::Resource(std::string arnPrefix, std::string bucket, std::string pattern)
    : ArnPrefix(std::move(arnPrefix)),
      BucketName(std::move(bucket)),
      Pattern(std::move(pattern)),
      compiled_(std::make_shared<const condition::Template>(Pattern)) {}

bool Resource::Match(std::string_view arnPrefix, std::string_view text,
                     const condition::ConditionValues& values) const {
  // The any-resource has no prefix, so it must be accepted before the prefixes are compared.
  if (isAnyResource()) return true;
  if (ArnPrefix != arnPrefix) return false;
  // A default-constructed Resource has no compiled template, so one is made for this call.
  if (!compiled_) return condition::Template(Pattern).Matches(text, values);
  return compiled_->Matches(text, values);
}

// The bucket part is itself a pattern: "phot*" accepts "photos". The any-resource fails here
// because its bucket name is empty.
Error Resource::Validate(std::string_view bucket) const {
  if (!IsValid()) return errors::New("invalid resource");
  if (!wildcard::Match(BucketName, bucket)) return errors::New("bucket name does not match");
  return {};
}

Result<Resource> parseResource(std::string_view text, bool iam) {
  for (std::string_view prefix : {kS3Prefix, kIAMPrefix}) {
    // Stopping here is right only while the IAM prefix comes last in the list.
    if (prefix == kIAMPrefix && !iam) break;
    if (!text.starts_with(prefix)) continue;
    std::string_view rest = text.substr(prefix.size());
    std::string_view bucket = rest.substr(0, rest.find('/'));
    if (bucket.empty()) return Unexpected(errors::Errorf("invalid resource format '{}'", text));
    return Resource(std::string(prefix), std::string(bucket), std::string(rest));
  }
  if (iam && text == "*") return Resource("", "", "*");
  return Unexpected(errors::Errorf("invalid resource '{}'", text));
}

ResourceSet::ResourceSet(std::initializer_list<Resource> resources) {
  for (const Resource& r : resources) Add(r);
}

ResourceSet ResourceSet::Intersection(const ResourceSet& other) const {
  ResourceSet out;
  for (const auto& [text, r] : resources_) {
    // Equal text does not prove equal parts, since a Resource can be built with any split, so the
    // members are compared too.
    if (auto it = other.resources_.find(text); it != other.resources_.end() && it->second == r) out.Add(r);
  }
  return out;
}

bool ResourceSet::Match(std::string_view arnPrefix, std::string_view text,
                        const condition::ConditionValues& values) const {
  for (const auto& [_, r] : resources_) {
    if (r.Match(arnPrefix, text, values)) return true;
  }
  return false;
}

// Looser than Validate: an empty bucket name passes, and with it the any-resource.
Error ResourceSet::ValidatePatterns() const {
  for (const auto& [_, r] : resources_) {
    if (r.Pattern.empty()) return errors::New("invalid resource");
  }
  return {};
}

Error ResourceSet::Validate(std::string_view bucket) const {
  for (const auto& [_, r] : resources_) VORERERO_RETURN_IF_ERROR(r.Validate(bucket));
  return {};
}

bool ResourceSet::bucketResourceExists() const {
  for (const auto& [_, r] : resources_) {
    if (r.isBucketPattern()) return true;
  }
  return false;
}

// A pattern such as "photos*" counts both here and as a bucket resource.
bool ResourceSet::objectResourceExists() const {
  for (const auto& [_, r] : resources_) {
    if (r.isObjectPattern()) return true;
  }
  return false;
}

std::string ResourceSet::String() const {
  std::vector<std::string> texts;
  for (const auto& [text, _] : resources_) texts.push_back(text);
  return fmt::format("[{}]", fmt::join(texts, " "));
}

Result<Json> ResourceSet::MarshalJSON() const {
  if (resources_.empty()) return Unexpected(errors::New("empty resource set"));
  Json out = Json::array();
  for (const auto& [text, r] : resources_) {
    // An empty bucket is tolerated only without a prefix, which lets "*" be written.
    if (r.Pattern.empty() || (!r.ArnPrefix.empty() && r.BucketName.empty())) {
      return Unexpected(errors::Errorf("invalid resource {}", text));
    }
    out.push_back(text);
  }
  return out;
}

// Members collect in a separate set that replaces this one at the end, so a failed read leaves the
// old contents in place.
Error ResourceSet::UnmarshalJSON(const Json& j, bool iam) {
  VORERERO_TRY(std::set<std::string> texts, readTextSet(j));
  ResourceSet out;
  for (const std::string& t : texts) {
    VORERERO_TRY(Resource r, parseResource(t, iam));
    out.Add(std::move(r));
  }
  *this = std::move(out);
  return {};
}

std::vector<Resource> ResourceSet::members() const {
  std::vector<Resource> out;
  for (const auto& [_, r] : resources_) out.push_back(r);
  return out;
}

}  // namespace vorerero::policy
