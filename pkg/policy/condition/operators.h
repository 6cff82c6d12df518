// The condition operators' constructors.
#pragma once

#include <string>
#include <vector>

#include "pkg/policy/condition/function.h"

namespace vorerero::policy::condition {

// From a key and a list of texts; each runs its value check, none checks the
// key against SupportedKeys. NewBinaryEqualsFunc takes Base64 texts.
Result<FunctionPtr> NewStringEqualsFunc(const Key& key, const std::vector<std::string>& values);
Result<FunctionPtr> NewStringNotEqualsFunc(const Key& key, const std::vector<std::string>& values);
Result<FunctionPtr> NewStringEqualsIgnoreCaseFunc(const Key& key, const std::vector<std::string>& values);
Result<FunctionPtr> NewStringNotEqualsIgnoreCaseFunc(const Key& key, const std::vector<std::string>& values);
Result<FunctionPtr> NewStringLikeFunc(const Key& key, const std::vector<std::string>& values);
Result<FunctionPtr> NewStringNotLikeFunc(const Key& key, const std::vector<std::string>& values);
Result<FunctionPtr> NewBinaryEqualsFunc(const Key& key, const std::vector<std::string>& values);
// From CIDR texts; checks only the key.
Result<FunctionPtr> NewNotIPAddressFunc(const Key& key, const std::vector<std::string>& cidrs);

using TableConstructor = Result<FunctionPtr> (*)(const Key&, const ValueSet&);
// The constructor of an operator name, or nullptr.
TableConstructor operatorConstructor(std::string_view name);

// Unicode simple case folding equality.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace vorerero::policy::condition
