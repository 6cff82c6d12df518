// Decoding a call's params object into a method's argument record, as the
// console's JSON-RPC client expects: keys matched exactly, else without
// regard to letter case; unknown keys ignored; absent or null keys leave
// the field as it is; a value of another type is a decoding failure.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/policy/condition/values.h"

namespace vorerero::cmd::webrpc {

class ParamReader {
 public:
  // REQUIRES: params is an object; it outlives the reader.
  explicit ParamReader(const nlohmann::json& params) : params_(params) {}

  void Field(std::string_view key, std::string& out);
  void Field(std::string_view key, bool& out);
  void Field(std::string_view key, int64_t& out);
  void Field(std::string_view key, std::map<std::string, std::string>& out);
  void Field(std::string_view key, std::vector<std::string>& out);
  void Field(std::string_view key, policy::condition::ConditionValues& out);
  // A nested record, decoded by its own Fields(ParamReader&).
  template <class T>
  requires requires(T t, ParamReader& p) { t.Fields(p); }
  void Field(std::string_view key, T& out);
  // A list of records, each decoded by its own Fields(ParamReader&).
  template <class T>
  void Field(std::string_view key, std::vector<T>& out);

  // The first decoding failure, empty when every field decoded.
  const Error& Failure() const { return failure_; }

 private:
  // The member for key (exact match first), nullptr when absent or null.
  const nlohmann::json* member(std::string_view key) const;
  void fail(std::string_view key, const nlohmann::json& value, std::string_view want);

  const nlohmann::json& params_;
  Error failure_;
};

// args decoded from params (an object), or the decoder's failure.
template <class Args>
Result<Args> DecodeParams(const nlohmann::json& params) {
  Args args{};
  ParamReader p(params);
  args.Fields(p);
  if (p.Failure()) return Unexpected(p.Failure());
  return args;
}

template <class T>
void ParamReader::Field(std::string_view key, std::vector<T>& out) {
  const nlohmann::json* v = member(key);
  if (!v) return;
  if (!v->is_array()) return fail(key, *v, "list");
  out.clear();
  for (const auto& item : *v) {
    T element{};
    if (item.is_object()) {
      ParamReader inner(item);
      element.Fields(inner);
      if (inner.Failure()) {
        if (!failure_) failure_ = inner.Failure();
        return;
      }
    } else if (!item.is_null()) {
      return fail(key, item, "record");
    }
    out.push_back(std::move(element));
  }
}

template <class T>
requires requires(T t, ParamReader& p) { t.Fields(p); }
void ParamReader::Field(std::string_view key, T& out) {
  const nlohmann::json* v = member(key);
  if (!v) return;
  if (!v->is_object()) return fail(key, *v, "record");
  ParamReader inner(*v);
  out.Fields(inner);
  if (inner.Failure() && !failure_) failure_ = inner.Failure();
}

}  // namespace vorerero::cmd::webrpc
