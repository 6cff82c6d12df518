#include "pkg/policy/condition/values.h"

#include "pkg/http/header.h"
#include "pkg/wildcard/match.h"

namespace vorerero::policy::condition {

KeyLookup::KeyLookup(const Key& key) : name_(key.Name()) {
  // Only facts that come from request headers are filed under a header
  // name: the x-amz- keys, Referer and UserAgent. The others are query
  // parameters or built in, and a header of the same canonical name must
  // not stand in for them.
  const std::string_view k = key.String();
  const bool header = k.starts_with("s3:x-amz-") || k == "aws:Referer" || k == "aws:UserAgent";
  if (header) {
    header_ = http::CanonicalHeaderKey(name_);
    if (header_ == name_) header_.clear();
  }
}

std::span<const std::string> KeyLookup::Values(const ConditionValues& values) const {
  if (!header_.empty()) {
    if (auto it = values.find(std::string_view(header_)); it != values.end()) return it->second;
  }
  if (auto it = values.find(std::string_view(name_)); it != values.end()) return it->second;
  return {};
}

namespace {

// The GlobalKeys variable that text holds at pos, as an index, or npos.
size_t varAt(std::string_view text, size_t pos, size_t& len) {
  if (text.compare(pos, 2, "${") != 0) return std::string_view::npos;
  for (size_t i = 0; i < GlobalKeys.size(); ++i) {
    std::string_view k = GlobalKeys[i];
    if (text.size() - pos >= k.size() + 3 && text.compare(pos + 2, k.size(), k) == 0 &&
        text[pos + 2 + k.size()] == '}') {
      len = k.size() + 3;
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Template::Template(std::string text) : text_(std::move(text)) {
  for (size_t pos = text_.find("${"); pos != std::string::npos; pos = text_.find("${", pos + 1)) {
    size_t len = 0;
    size_t key = varAt(text_, pos, len);
    if (key == std::string_view::npos) continue;
    vars_.push_back(Var{pos, pos + len, key});
    pos += len - 1;
  }
  if (vars_.empty()) wildcard::AppendPatternTokens(tokens_, text_);
}

std::string_view Template::fill(const Var& v, const ConditionValues& values) const {
  std::string_view name = GlobalKeys[v.key].substr(4);  // every global key is an "aws:" key
  if (auto it = values.find(name); it != values.end() && !it->second.empty() && !it->second.front().empty()) {
    return it->second.front();
  }
  return {};
}

std::string Template::Substitute(const ConditionValues& values) const {
  if (vars_.empty()) return text_;
  std::string out;
  size_t at = 0;
  for (const Var& v : vars_) {
    out.append(text_, at, v.begin - at);
    std::string_view f = fill(v, values);
    if (f.empty()) {
      out.append(text_, v.begin, v.end - v.begin);
    } else {
      out.append(f);
    }
    at = v.end;
  }
  out.append(text_, at);
  return out;
}

bool Template::Matches(std::string_view subject, const ConditionValues& values, bool simple) const {
  if (vars_.empty()) return wildcard::MatchTokens(tokens_, subject, simple);
  // One buffer per thread: after the first requests it no longer grows.
  thread_local std::vector<char32_t> tokens;
  tokens.clear();
  std::string_view text = text_;
  size_t at = 0;
  for (const Var& v : vars_) {
    wildcard::AppendPatternTokens(tokens, text.substr(at, v.begin - at));
    std::string_view f = fill(v, values);
    wildcard::AppendLiteralTokens(tokens, f.empty() ? text.substr(v.begin, v.end - v.begin) : f);
    at = v.end;
  }
  wildcard::AppendPatternTokens(tokens, text.substr(at));
  return wildcard::MatchTokens(tokens, subject, simple);
}

std::function<std::string(const std::string&)> substFuncFromValues(const ConditionValues& values) {
  return [&values](const std::string& text) { return Template(text).Substitute(values); };
}

std::pair<std::string, std::string> path2BucketAndObject(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), ""};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace vorerero::policy::condition
