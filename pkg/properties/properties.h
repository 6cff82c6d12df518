// A decoder of the configuration file's properties format:
//   key = value     key: value     key value
// '#' or '!' start a comment line; a backslash at the end of a line
// continues it; escapes \t \n \r \f \uXXXX, any other escaped character
// stands for itself. Leading white space of keys and values is dropped; a
// later key replaces an earlier one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::properties {

class Properties {
 public:
  // The value of key, or nullopt.
  std::optional<std::string> Get(std::string_view key) const;
  void Set(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }
  size_t size() const { return values_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Fails on a malformed escape.
Result<Properties> Parse(std::string_view text);
// Reads and parses a UTF-8 file.
Result<Properties> LoadFile(const std::string& path);

}  // namespace vorerero::properties
