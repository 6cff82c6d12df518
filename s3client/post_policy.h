// PostPolicy: the policy document of a browser form upload (an HTML form
// posted to the bucket's URL), built with its setters and signed by
// Client::PresignedPostPolicy, which adds the signature fields.
//
// Thread safety: none; one task builds and signs a policy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "s3client/object_info.h"

namespace s3client {

struct policyCondition {
  std::string matchType;  // "eq", "starts-with", ...
  std::string condition;  // the form field with "$" in front
  std::string value;
};

class PostPolicy {
 public:
  // Every setter's refusal is an InvalidArgument ErrorResponse and leaves
  // the policy as it was. "Empty" means empty once blanks are cut off; the
  // stored values are the caller's texts as given.
  vorerero::Error SetExpires(Time t);  // the zero time (epoch) is refused
  vorerero::Error SetKey(const std::string& key);
  vorerero::Error SetKeyStartsWith(const std::string& keyStartsWith);
  vorerero::Error SetBucket(const std::string& bucketName);
  // name is one of "X-Amz-Credential", "X-Amz-Date", "X-Amz-Algorithm".
  vorerero::Error SetCondition(const std::string& matchType, const std::string& condition, const std::string& value);
  vorerero::Error SetContentType(const std::string& contentType);
  vorerero::Error SetContentLengthRange(int64_t min, int64_t max);
  vorerero::Error SetSuccessActionRedirect(const std::string& redirect);
  vorerero::Error SetSuccessStatusAction(const std::string& status);
  // The field "x-amz-meta-" + key.
  vorerero::Error SetUserMetadata(const std::string& key, const std::string& value);
  // The field "x-amz-" + key; blanks count here.
  vorerero::Error SetUserData(const std::string& key, const std::string& value);

  // The JSON document: "expiration" in UTC, then "conditions" when any.
  std::string marshalJSON() const;
  std::string String() const { return marshalJSON(); }
  std::string base64() const;

  // Appends one condition; all three texts must be non-empty.
  vorerero::Error addNewPolicy(policyCondition c);

  std::optional<Time> expiration;
  std::vector<policyCondition> conditions;
  struct {
    int64_t min = 0;
    int64_t max = 0;
  } contentLengthRange;
  std::map<std::string, std::string> formData;
};

// "2020-10-30T12:00:00.123Z": UTC, milliseconds cut and only when not zero.
std::string formatPolicyExpiration(Time t);

}  // namespace s3client
