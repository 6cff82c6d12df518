/*
 * Builds the policy document for a browser-style POST upload together with the form fields that go
 * with it. The setters check their input, add a condition through addNewPolicy and then store the
 * same value in formData, so a refused value reaches neither. The expiry and the length range are
 * kept apart from the conditions and have no form field. marshalJSON joins all of it into JSON,
 * and base64 encodes that text.
 */
#include "s3client/post_policy.h"

#include <fmt/format.h>

#include <chrono>

#include "pkg/base/encoding.h"
#include "pkg/base/utc_time.h"
#include "s3client/error_response.h"

namespace s3client {

namespace {

using vorerero::Error;

// True for an empty string too, as nothing is found in it.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos; }

// A JSON string; control characters as \u00XX.
void appendJSONString(std::string& out, const std::string& s) {
  out += '"';
  for (const char ch : s) {
    // Without the cast, bytes of UTF-8 text could be negative where char is signed and would be
    // escaped as control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace

std::string formatPolicyExpiration(Time t) {
  // Cut, not rounded, to milliseconds; the core kit writes UTC with "Z".
  return vorerero::RFC3339UTC(std::chrono::floor<std::chrono::milliseconds>(t), /*withFraction=*/true);
}

// Refuses only empty fields; text made of spaces passes here, so setters that must refuse it call
// blank first.
Error PostPolicy::addNewPolicy(policyCondition c) {
  if (c.matchType.empty() || c.condition.empty() || c.value.empty()) {
    return errInvalidArgument("Policy fields are empty.");
  }
  conditions.push_back(std::move(c));
  return {};
}

Error PostPolicy::SetExpires(Time t) {
  // A default Time stands for "not set", so it cannot be used as an expiry.
  if (t == Time{}) return errInvalidArgument("No expiry time set.");
  expiration = t;
  return {};
}

Error PostPolicy::SetKey(const std::string& key) {
  if (blank(key)) return errInvalidArgument("Object name is empty.");
  VORERERO_RETURN_IF_ERROR(addNewPolicy({"eq", "$key", key}));
  formData["key"] = key;
  return {};
}

Error PostPolicy::SetKeyStartsWith(const std::string& keyStartsWith) {
  if (blank(keyStartsWith)) return errInvalidArgument("Object prefix is empty.");
  VORERERO_RETURN_IF_ERROR(addNewPolicy({"starts-with", "$key", keyStartsWith}));
  // The form gets the prefix itself as the key, which meets the starts-with condition. SetKey
  // writes the same field.
  formData["key"] = keyStartsWith;
  return {};
}

Error PostPolicy::SetBucket(const std::string& bucketName) {
  if (blank(bucketName)) return errInvalidArgument("Bucket name is empty.");
  VORERERO_RETURN_IF_ERROR(addNewPolicy({"eq", "$bucket", bucketName}));
  formData["bucket"] = bucketName;
  return {};
}

// The caller gives the name without "$", in exactly this case: "X-Amz-Date" becomes the condition
// "$X-Amz-Date" and the form field "X-Amz-Date". An empty matchType is caught by addNewPolicy.
Error PostPolicy::SetCondition(const std::string& matchType, const std::string& condition, const std::string& value) {
  if (blank(value)) return errInvalidArgument("No value specified for condition");
  if (condition != "X-Amz-Credential" && condition != "X-Amz-Date" && condition != "X-Amz-Algorithm") {
    return errInvalidArgument("Invalid condition in policy");
  }
  VORERERO_RETURN_IF_ERROR(addNewPolicy({matchType, "$" + condition, value}));
  formData[condition] = value;
  return {};
}

Error PostPolicy::SetContentType(const std::string& contentType) {
  if (blank(contentType)) return errInvalidArgument("No content type specified.");
  VORERERO_RETURN_IF_ERROR(addNewPolicy({"eq", "$Content-Type", contentType}));
  formData["Content-Type"] = contentType;
  return {};
}

Error PostPolicy::SetContentLengthRange(int64_t min, int64_t max) {
  // With min at most max and not negative, max cannot be negative either. A range of -5 to -1
  // passes this test and fails the next.
  if (min > max) return errInvalidArgument("Minimum limit is larger than maximum limit.");
  if (min < 0) return errInvalidArgument("Minimum limit cannot be negative.");
  contentLengthRange.min = min;
  contentLengthRange.max = max;
  return {};
}

Error PostPolicy::SetSuccessActionRedirect(const std::string& redirect) {
  if (blank(redirect)) return errInvalidArgument("Redirect is empty");
  VORERERO_RETURN_IF_ERROR(addNewPolicy({"eq", "$success_action_redirect", redirect}));
  formData["success_action_redirect"] = redirect;
  return {};
}

Error PostPolicy::SetSuccessStatusAction(const std::string& status) {
  if (blank(status)) return errInvalidArgument("Status is empty");
  VORERERO_RETURN_IF_ERROR(addNewPolicy({"eq", "$success_action_status", status}));
  formData["success_action_status"] = status;
  return {};
}

Error PostPolicy::SetUserMetadata(const std::string& key, const std::string& value) {
  if (blank(key)) return errInvalidArgument("Key is empty");
  if (blank(value)) return errInvalidArgument("Value is empty");
  // Key "color" gives the field "x-amz-meta-color" and the condition "$x-amz-meta-color".
  const std::string field = "x-amz-meta-" + key;
  VORERERO_RETURN_IF_ERROR(addNewPolicy({"eq", "$" + field, value}));
  formData[field] = value;
  return {};
}

// Unlike SetUserMetadata, this takes a key or value of spaces only. The prefix is shorter as well,
// so key "meta-color" names the same field as "color" does there.
Error PostPolicy::SetUserData(const std::string& key, const std::string& value) {
  if (key.empty()) return errInvalidArgument("Key is empty");
  if (value.empty()) return errInvalidArgument("Value is empty");
  const std::string field = "x-amz-" + key;
  VORERERO_RETURN_IF_ERROR(addNewPolicy({"eq", "$" + field, value}));
  formData[field] = value;
  return {};
}

// Writes the conditions in the order they were added, with the length range after them.
std::string PostPolicy::marshalJSON() const {
  std::string out = "{\"expiration\":";
  appendJSONString(out, expiration ? formatPolicyExpiration(*expiration) : formatPolicyExpiration(Time{}));
  std::vector<std::string> entries;
  for (const auto& c : conditions) {
    std::string e = "[";
    appendJSONString(e, c.matchType);
    e += ',';
    appendJSONString(e, c.condition);
    e += ',';
    appendJSONString(e, c.value);
    entries.push_back(e + "]");
  }
  // A range of 1 to 10 adds ["content-length-range", 1, 10], the limits as bare numbers; 0 and 0
  // count as no range.
  if (contentLengthRange.min != 0 || contentLengthRange.max != 0) {
    entries.push_back(
        fmt::format("[\"content-length-range\", {}, {}]", contentLengthRange.min, contentLengthRange.max));
  }
  // With no entries the "conditions" member is left out, not written as an empty list.
  if (!entries.empty()) out += ",\"conditions\":[" + fmt::format("{}", fmt::join(entries, ",")) + "]";
  return out + "}";
}

// Encoded anew from the current state on each call, so a setter called later changes the result.
std::string PostPolicy::base64() const { return vorerero::encoding::Base64Encode(marshalJSON()); }

}  // namespace s3client
