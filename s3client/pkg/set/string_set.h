// StringSet: the system's set of strings (policy principals and condition
// values, IAM, event-driven-policy filters, gateway policy answers).
//
// Members compare by exact bytes; lists and texts come out sorted in byte
// order. Operations that answer a set build a new one sharing nothing with
// their operands.
//
// Thread safety: concurrent reads are safe; a change (Add, Remove,
// UnmarshalJSON) must not overlap any other use of the same set.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pkg/base/error.h"

namespace s3client::set {

class StringSet {
 public:
  StringSet() = default;
  StringSet(std::initializer_list<std::string> members) : members_(members) {}

  // Sorted members; an empty list for an empty set.
  std::vector<std::string> ToSlice() const;
  bool IsEmpty() const { return members_.empty(); }
  size_t size() const { return members_.size(); }

  void Add(std::string s) { members_.insert(std::move(s)); }
  void Remove(const std::string& s) { members_.erase(s); }
  bool Contains(const std::string& s) const { return members_.contains(s); }
  // True when pred holds for some member (in no fixed order); copies nothing.
  template <class Pred>
  bool Any(Pred&& pred) const {
    for (const std::string& m : members_) {
      if (pred(m)) return true;
    }
    return false;
  }

  // Members for which match(member, pattern) holds.
  StringSet FuncMatch(const std::function<bool(const std::string&, const std::string&)>& match,
                      const std::string& pattern) const;
  // The results of fn over the members (coinciding results merge).
  StringSet ApplyFunc(const std::function<std::string(const std::string&)>& fn) const;

  bool Equals(const StringSet& other) const;
  StringSet Intersection(const StringSet& other) const;
  StringSet Difference(const StringSet& other) const;
  StringSet Union(const StringSet& other) const;

  // A compact JSON array of the sorted members, with <, > and & escaped.
  std::string MarshalJSON() const;
  // Accepts an array of strings (null gives the empty set) or one string;
  // on failure the set is left unchanged and the single-string decoder's
  // error is returned.
  vorerero::Error UnmarshalJSON(std::string_view json);

  // "[a b]".
  std::string String() const;

  friend bool operator==(const StringSet& a, const StringSet& b) { return a.Equals(b); }

 private:
  std::unordered_set<std::string> members_;
};

inline StringSet NewStringSet() { return StringSet(); }

template <class... S>
StringSet CreateStringSet(S&&... members) {
  StringSet s;
  (s.Add(std::string(std::forward<S>(members))), ...);
  return s;
}

inline StringSet CopyStringSet(const StringSet& s) { return s; }

}  // namespace s3client::set
