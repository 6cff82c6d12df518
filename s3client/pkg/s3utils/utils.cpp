#include "s3client/pkg/s3utils/utils.h"

namespace s3client::s3utils {

namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four dot-separated runs of decimal digits, nothing else.
bool looksLikeIP(std::string_view s) {
  int runs = 0;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (i == start) return false;
      ++runs;
      start = i + 1;
    } else if (!isDigit(s[i])) {
      return false;
    }
  }
  return runs == 4;
}

bool matchesPattern(std::string_view s, bool strict) {
  auto end = [&](char c) { return isLower(c) || isDigit(c) || (!strict && isUpper(c)); };
  auto middle = [&](char c) {
    return end(c) || c == '.' || c == '-' || (!strict && (c == '_' || c == ':'));
  };
  if (s.size() < 3 || s.size() > 63 || !end(s.front()) || !end(s.back())) return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (!middle(s[i])) return false;
  }
  return true;
}

const Error& errEmpty() {
  static const Error e = vorerero::errors::New("Bucket name cannot be empty");
  return e;
}

}  // namespace

Error checkBucketNameCommon(std::string_view bucketName, bool strict) {
  std::string_view trimmed = bucketName;
  while (!trimmed.empty() && std::string_view(" \t\n\v\f\r").find(trimmed.front()) != std::string_view::npos) {
    trimmed.remove_prefix(1);
  }
  if (trimmed.empty()) return errEmpty();
  if (bucketName.size() < 3) return vorerero::errors::New("Bucket name cannot be shorter than 3 characters");
  if (bucketName.size() > 63) return vorerero::errors::New("Bucket name cannot be longer than 63 characters");
  if (looksLikeIP(bucketName)) return vorerero::errors::New("Bucket name cannot be an ip address");
  if (bucketName.find("..") != std::string_view::npos || bucketName.find(".-") != std::string_view::npos ||
      bucketName.find("-.") != std::string_view::npos || !matchesPattern(bucketName, strict)) {
    return vorerero::errors::New("Bucket name contains invalid characters");
  }
  return {};
}

}  // namespace s3client::s3utils
