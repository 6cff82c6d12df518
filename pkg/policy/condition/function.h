// A statement's condition block: operators, each testing one key against
// the facts of the request.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/policy/condition/key.h"
#include "pkg/policy/condition/value.h"
#include "pkg/policy/condition/values.h"

namespace vorerero::policy::condition {

// An operator's answer. kUnknown: the request's value cannot be judged (an
// address operator meeting a non-address, "Bool" without a value); the
// block resolves it so that it never grants (see Functions::Evaluate).
enum class Outcome { kFalse, kTrue, kUnknown };

class Function {
 public:
  virtual ~Function() = default;
  virtual std::string String() const = 0;
  virtual Outcome evaluate(const ConditionValues& values) const = 0;
  virtual const Key& key() const = 0;
  virtual const condition::name& name() const = 0;
  // Key -> its values in JSON form; empty when the key is not supported.
  virtual std::map<std::string, ValueSet> toMap() const = 0;
};

using FunctionPtr = std::shared_ptr<const Function>;

class Functions {
 public:
  Functions() = default;
  explicit Functions(std::vector<FunctionPtr> fns) : fns_(std::move(fns)) {}

  // True when every operator holds; an empty block holds. An operator that
  // cannot judge the request holds only when unknownHolds is set: an Allow
  // asks without it (it does not apply), a Deny with it (it applies).
  bool Evaluate(const ConditionValues& values, bool unknownHolds = false) const;
  KeySet Keys() const;
  bool empty() const { return fns_.empty(); }
  const std::vector<FunctionPtr>& list() const { return fns_; }

  Result<Json> MarshalJSON() const;
  // The list is replaced only when the whole block reads.
  Error UnmarshalJSON(const Json& j);
  // Sorted operator texts, "[a b]": equal for blocks equal in content.
  std::string String() const;

  Result<std::string> Encode() const;
  Error Decode(std::string_view bytes);

 private:
  std::vector<FunctionPtr> fns_;
};

}  // namespace vorerero::policy::condition
