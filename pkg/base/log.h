// Logger: the structured log every package writes to. The process logger
// and its outputs live in cmd/logger; tests record entries.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorerero {

// A field's value: text, or a number or flag that outputs write as a JSON
// number or boolean.
using LogValue = std::variant<std::string, int64_t, uint64_t, double, bool>;

struct LogField {
  std::string Key;
  LogValue Val;

  LogField(std::string key, std::string val) : Key(std::move(key)), Val(std::move(val)) {}
  LogField(std::string key, const char* val) : Key(std::move(key)), Val(std::string(val)) {}
  LogField(std::string key, std::string_view val) : Key(std::move(key)), Val(std::string(val)) {}
  LogField(std::string key, bool val) : Key(std::move(key)), Val(val) {}
  LogField(std::string key, double val) : Key(std::move(key)), Val(val) {}
  template <std::signed_integral I>
  LogField(std::string key, I val) : Key(std::move(key)), Val(static_cast<int64_t>(val)) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) LogField(std::string key, U val)
      : Key(std::move(key)), Val(static_cast<uint64_t>(val)) {}

  friend bool operator==(const LogField&, const LogField&) = default;
};

// A structured log. Thread safety: implementations accept calls from any
// thread. Secrets never go into a field.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view message, const std::vector<LogField>& fields) = 0;
  virtual void Info(std::string_view message, const std::vector<LogField>& fields) = 0;
  virtual void Error(std::string_view message, const std::vector<LogField>& fields) = 0;
};

}  // namespace vorerero
