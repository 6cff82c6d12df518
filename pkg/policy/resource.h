// Resource patterns of both policy languages: an S3 ARN, an IAM ARN (identity
// policies only) or the any-resource "*".
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/policy/common.h"
#include "pkg/policy/condition/values.h"

namespace vorerero::policy {

inline constexpr std::string_view kS3Prefix = "arn:aws:s3:::";
inline constexpr std::string_view kIAMPrefix = "arn:aws:iam::vorerero:";

class Resource {
 public:
  Resource() = default;
  Resource(std::string arnPrefix, std::string bucket, std::string pattern);

  std::string ArnPrefix, BucketName, Pattern;

  bool IsValid() const { return !BucketName.empty() && !Pattern.empty(); }
  bool isAnyResource() const { return ArnPrefix.empty() && Pattern == "*"; }
  // No "/" in the pattern.
  bool isBucketPattern() const { return Pattern.find('/') == std::string::npos; }
  bool isObjectPattern() const {
    return Pattern.find('/') != std::string::npos || BucketName.find('*') != std::string::npos;
  }
  // The pattern, its policy variables filled from values, against the
  // resource text, when the resource is of the given ARN form.
  bool Match(std::string_view arnPrefix, std::string_view text, const condition::ConditionValues& values) const;
  // Checks against the bucket a bucket policy is for.
  Error Validate(std::string_view bucket) const;
  std::string String() const { return ArnPrefix + Pattern; }

  friend bool operator==(const Resource& a, const Resource& b) {
    return a.ArnPrefix == b.ArnPrefix && a.BucketName == b.BucketName && a.Pattern == b.Pattern;
  }

 private:
  std::shared_ptr<const condition::Template> compiled_;
};

// An S3 or (iam set) IAM ARN, or (iam set) "*".
Result<Resource> parseResource(std::string_view text, bool iam);

class ResourceSet {
 public:
  ResourceSet() = default;
  ResourceSet(std::initializer_list<Resource> resources);
  void Add(Resource r) { resources_.insert_or_assign(r.String(), std::move(r)); }
  bool IsEmpty() const { return resources_.empty(); }
  size_t size() const { return resources_.size(); }
  ResourceSet Intersection(const ResourceSet& other) const;
  bool Match(std::string_view arnPrefix, std::string_view text, const condition::ConditionValues& values) const;
  // "invalid resource" when some member has no pattern.
  Error ValidatePatterns() const;
  // Each member checked for a bucket policy's bucket.
  Error Validate(std::string_view bucket) const;
  bool bucketResourceExists() const;
  bool objectResourceExists() const;
  // "[arn1 arn2]", sorted.
  std::string String() const;
  Result<Json> MarshalJSON() const;
  // One string or an array; texts parsed in byte order, the first failure
  // returned. An empty array gives an empty set.
  Error UnmarshalJSON(const Json& j, bool iam);
  std::vector<Resource> members() const;

 private:
  std::map<std::string, Resource> resources_;  // by text form
};

}  // namespace vorerero::policy
