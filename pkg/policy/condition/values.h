// The facts of one request as conditions read them, and texts that hold
// policy variables ("${aws:username}") filled from those facts.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/policy/condition/key.h"

namespace vorerero::policy::condition {

struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Fact name -> texts. The S3 front end files request headers under their
// canonical header name and its own facts under their key's Name.
using ConditionValues = std::unordered_map<std::string, std::vector<std::string>, textHash, std::equal_to<>>;

// Where a key's request values are looked up, worked out once per condition.
class KeyLookup {
 public:
  explicit KeyLookup(const Key& key);
  // The values under the canonical header form of the key's Name, else under
  // the Name itself; none when neither is there. Facts that do not come
  // from a header (the built-in "aws:" facts but Referer and UserAgent, and
  // the query-parameter "s3:" facts) are read under their Name only, so that
  // a request header of the same name cannot stand in for them.
  std::span<const std::string> Values(const ConditionValues& values) const;

 private:
  std::string header_;  // empty: no header form is looked at
  std::string name_;
};

// A text in which the policy variables of GlobalKeys are filled with the
// first, non-empty value of their fact; a variable without one stays as
// written. What is filled in is plain text: it is never searched for
// further variables and, where the text is a wildcard pattern, a "*" or "?"
// in it matches only itself.
class Template {
 public:
  explicit Template(std::string text);
  const std::string& text() const { return text_; }
  bool HasVariables() const { return !vars_.empty(); }

  std::string Substitute(const ConditionValues& values) const;
  // The text, filled in, as a wildcard pattern against subject. Allocates
  // nothing when the text holds no variable.
  bool Matches(std::string_view subject, const ConditionValues& values, bool simple = false) const;

 private:
  struct Var {
    size_t begin, end;  // in text_
    size_t key;         // index in GlobalKeys
  };
  std::string_view fill(const Var& v, const ConditionValues& values) const;

  std::string text_;
  std::vector<Var> vars_;
  std::vector<char32_t> tokens_;  // the whole text's pattern tokens, when it has no variables
};

// The substitution of one request, as a function over texts.
std::function<std::string(const std::string&)> substFuncFromValues(const ConditionValues& values);

// A copy-source text split into bucket and object ("/b/k/x" -> "b", "k/x").
std::pair<std::string, std::string> path2BucketAndObject(std::string_view path);

}  // namespace vorerero::policy::condition
