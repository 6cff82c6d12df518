#include "cmd/server/router.h"

#include <algorithm>

#include "pkg/base/ascii.h"
#include "pkg/http/query.h"

namespace vorerero::cmd {

namespace {

// The default matcher recurses once per character of the subject and runs
// out of stack on a path of some 100 KB; the automaton form keeps a set of
// states per character instead. No expression here uses back-references.
constexpr auto kLinearRegex = std::regex::ECMAScript | std::regex::optimize | std::regex_constants::__polynomial;

std::string quoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string joinTemplates(const std::string& base, const std::string& tpl) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + tpl;
}

// Calls fn on each character of expr with whether it is an operator: not
// escaped and outside a bracket class.
template <class Fn>
void scanExpression(std::string_view expr, Fn fn) {
  bool inClass = false;
  for (size_t i = 0; i < expr.size(); ++i) {
    char c = expr[i];
    if (c == '\\') {
      fn(i, false);
      if (++i < expr.size()) fn(i, false);
      continue;
    }
    fn(i, !inClass);
    if (inClass && c == ']') inClass = false;
    if (!inClass && c == '[') inClass = true;
  }
}

// The capturing groups an expression opens, so that each variable's own
// group is known even when its expression has groups inside.
size_t capturingGroups(std::string_view expr) {
  size_t n = 0;
  scanExpression(expr, [&](size_t i, bool op) {
    if (op && expr[i] == '(' && (i + 1 >= expr.size() || expr[i + 1] != '?')) ++n;
  });
  return n;
}

// ECMAScript's "." stops at CR and LF, but a path is no text of lines: a
// key may hold either, and "{object:.+}" must take all of it.
std::string dotMatchesAll(std::string_view expr) {
  std::string out;
  scanExpression(expr, [&](size_t i, bool op) {
    if (op && expr[i] == '.') {
      out += "[\\s\\S]";
    } else {
      out.push_back(expr[i]);
    }
  });
  return out;
}

}  // namespace

// The plain form of a variable's expression, if it has one.
std::optional<pathTemplate::piece::Kind> pathTemplate::plainKind(std::string_view expr) {
  if (expr == "[^/]+") return piece::kSegment;
  if (expr == "[0-9]+") return piece::kDigits;
  if (expr == ".+") return piece::kRest;
  if (expr == ".*") return piece::kRestOrNone;
  return std::nullopt;
}

void pathTemplate::planPlain(const std::vector<piece>& pieces) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    const piece& p = pieces[i];
    const bool last = i + 1 == pieces.size();
    const piece* next = last ? nullptr : &pieces[i + 1];
    switch (p.kind) {
      case piece::kLiteral:
        break;
      case piece::kSegment:
        // What follows must start with the "/" that ends the segment.
        if (next != nullptr && (next->kind != piece::kLiteral || !next->literal.starts_with('/'))) return;
        break;
      case piece::kDigits:
        if (next != nullptr && (next->kind != piece::kLiteral || next->literal.empty() ||
                                (next->literal[0] >= '0' && next->literal[0] <= '9'))) {
          return;
        }
        break;
      case piece::kRest:
      case piece::kRestOrNone:
        if (!last) return;
        break;
    }
  }
  plain_ = pieces;
}

bool pathTemplate::matchPlain(std::string_view path, std::vector<std::pair<std::string, std::string>>& vars) const {
  size_t pos = 0;
  size_t var = 0;
  const size_t before = vars.size();
  for (const piece& p : *plain_) {
    size_t end = pos;
    switch (p.kind) {
      case piece::kLiteral:
        if (path.substr(pos, p.literal.size()) != p.literal) {
          vars.resize(before);
          return false;
        }
        pos += p.literal.size();
        continue;
      case piece::kSegment:
        end = std::min(path.find('/', pos), path.size());
        break;
      case piece::kDigits:
        while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
        break;
      case piece::kRest:
      case piece::kRestOrNone:
        end = path.size();
        break;
    }
    if (end == pos && p.kind != piece::kRestOrNone) {
      vars.resize(before);
      return false;
    }
    vars.emplace_back(names_[var++], std::string(path.substr(pos, end - pos)));
    pos = end;
  }
  if (!prefix_ && pos != path.size()) {
    vars.resize(before);
    return false;
  }
  return true;
}

pathTemplate pathTemplate::Compile(std::string tpl, bool prefix) {
  pathTemplate t;
  t.text_ = tpl;
  t.prefix_ = prefix;
  std::vector<piece> pieces;
  bool plainable = true;
  std::string pattern = "^";
  size_t group = 1;
  size_t i = 0;
  while (i < tpl.size()) {
    size_t open = tpl.find('{', i);
    if (open == std::string::npos) {
      if (tpl.find('}', i) != std::string::npos) return t;
      pattern += quoteMeta(std::string_view(tpl).substr(i));
      pieces.push_back({piece::kLiteral, tpl.substr(i)});
      break;
    }
    if (tpl.substr(i, open - i).find('}') != std::string::npos) return t;
    pattern += quoteMeta(std::string_view(tpl).substr(i, open - i));
    if (open > i) pieces.push_back({piece::kLiteral, tpl.substr(i, open - i)});
    // The variable ends at the brace that balances the opening one.
    int depth = 0;
    size_t close = std::string::npos;
    for (size_t j = open; j < tpl.size(); ++j) {
      if (tpl[j] == '{') ++depth;
      if (tpl[j] == '}' && --depth == 0) {
        close = j;
        break;
      }
    }
    if (close == std::string::npos) return t;
    std::string inner = tpl.substr(open + 1, close - open - 1);
    auto colon = inner.find(':');
    std::string name = inner.substr(0, colon);
    std::string expr = colon == std::string::npos ? "[^/]+" : inner.substr(colon + 1);
    if (name.empty() || expr.empty()) return t;
    t.names_.push_back(name);
    t.groups_.push_back(group);
    group += 1 + capturingGroups(expr);
    pattern += "(" + dotMatchesAll(expr) + ")";
    if (const std::optional<piece::Kind> kind = plainKind(expr)) {
      pieces.push_back({*kind, ""});
    } else {
      plainable = false;
    }
    i = close + 1;
  }
  if (!prefix) pattern += "$";
  if (plainable) t.planPlain(pieces);
  if (!t.plain_) {
    try {
      t.re_ = std::regex(pattern, kLinearRegex);
    } catch (const std::regex_error&) {
      return t;
    }
  }
  t.valid_ = true;
  return t;
}

bool pathTemplate::Match(const std::string& path, std::vector<std::pair<std::string, std::string>>& vars) const {
  if (!valid_) return false;
  if (plain_) return matchPlain(path, vars);
  std::smatch m;
  if (!std::regex_search(path, m, re_, std::regex_constants::match_continuous)) return false;
  for (size_t i = 0; i < names_.size(); ++i) vars.emplace_back(names_[i], m[groups_[i]].str());
  return true;
}

Route& Route::Path(const std::string& tpl) {
  path_ = pathTemplate::Compile(joinTemplates(base_, tpl), false);
  if (!path_->Valid()) invalid_ = true;
  return *this;
}

Route& Route::PathPrefix(const std::string& tpl) {
  path_ = pathTemplate::Compile(joinTemplates(base_, tpl), true);
  if (!path_->Valid()) invalid_ = true;
  return *this;
}

Route& Route::Methods(std::vector<std::string> methods) {
  for (auto& m : methods) m = ascii::ToUpper(m);
  methods_ = std::move(methods);
  return *this;
}

Route& Route::Queries(std::vector<std::string> kv) {
  if (kv.size() % 2 != 0) {
    invalid_ = true;
    return *this;
  }
  for (size_t i = 0; i < kv.size(); i += 2) {
    queryMatcher q{kv[i], std::nullopt};
    const std::string& v = kv[i + 1];
    if (!v.empty()) {
      // A value template of one variable whose expression is ".*" accepts
      // anything; others are anchored at both ends.
      q.value = pathTemplate::Compile(v, false);
      if (!q.value->Valid()) invalid_ = true;
    }
    queries_.push_back(std::move(q));
  }
  return *this;
}

Route& Route::HeadersRegexp(std::string name, const std::string& pattern) {
  try {
    // Anchored behind a lazy any-prefix, so one linear pass finds a match
    // anywhere in the value instead of one pass from every position.
    headers_.emplace_back(std::move(name), std::regex("[\\s\\S]*?(?:" + pattern + ")", kLinearRegex));
  } catch (const std::regex_error&) {
    invalid_ = true;
  }
  return *this;
}

Route& Route::MatcherFunc(std::function<bool(const http::Request&)> fn) {
  custom_.push_back(std::move(fn));
  return *this;
}

Route& Route::Handler(http::Handler h) {
  handler_ = std::move(h);
  return *this;
}

Router& Route::Subrouter() {
  sub_ = std::make_unique<Router>(path_ ? path_->Text() : base_);
  return *sub_;
}

Route::Outcome Route::match(const http::Request& r, std::vector<std::pair<std::string, std::string>>& vars,
                            bool methodFirst) const {
  if (invalid_) return Outcome::NoMatch;
  const bool otherMethod = !methods_.empty() && std::find(methods_.begin(), methods_.end(), r.Method) == methods_.end();
  if (methodFirst && otherMethod) return Outcome::MethodMismatch;
  if (path_ && !path_->Match(r.URL.Path, vars)) return Outcome::NoMatch;
  if (!queries_.empty()) {
    auto q = r.URL.Query();
    for (const auto& m : queries_) {
      auto it = q.find(m.key);
      if (it == q.end()) return Outcome::NoMatch;
      std::string first = it->second.empty() ? "" : it->second.front();
      if (m.value && !m.value->Match(first, vars)) return Outcome::NoMatch;
    }
  }
  for (const auto& [name, re] : headers_) {
    auto it = r.Header.find(name);
    if (it == r.Header.end() || it->second.empty()) return Outcome::NoMatch;
    if (!std::regex_search(it->second.front(), re, std::regex_constants::match_continuous)) return Outcome::NoMatch;
  }
  for (const auto& fn : custom_) {
    if (!fn(r)) return Outcome::NoMatch;
  }
  return otherMethod ? Outcome::MethodMismatch : Outcome::Match;
}

Route& Router::NewRoute() {
  routes_.push_back(std::make_unique<Route>());
  routes_.back()->base_ = base_;
  return *routes_.back();
}

const http::Handler* Router::Match(http::Request& r, bool& methodMismatch) const {
  // A route of another method never serves: the first pass does not look
  // at them. Only a request that nothing serves needs to know whether one
  // would with another method (405 rather than 404), which takes a second
  // pass over everything.
  bool unused = false;
  if (const auto* h = find(r, true, unused)) return h;
  return find(r, false, methodMismatch);
}

const http::Handler* Router::find(http::Request& r, bool methodFirst, bool& methodMismatch) const {
  for (const auto& route : routes_) {
    std::vector<std::pair<std::string, std::string>> vars;
    auto outcome = route->match(r, vars, methodFirst);
    if (outcome == Route::Outcome::MethodMismatch) {
      methodMismatch = true;
      continue;
    }
    if (outcome == Route::Outcome::NoMatch) continue;
    if (route->sub_) {
      auto saved = r.Vars;
      for (auto& [k, v] : vars) r.Vars[k] = v;
      if (const auto* h = route->sub_->find(r, methodFirst, methodMismatch)) return h;
      r.Vars = std::move(saved);
      continue;
    }
    if (!route->handler_) continue;
    for (auto& [k, v] : vars) r.Vars[k] = v;
    return &route->handler_;
  }
  return nullptr;
}

void Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  bool methodMismatch = false;
  if (const auto* h = Match(r, methodMismatch)) {
    (*h)(w, r);
    return;
  }
  if (methodMismatch) {
    w.WriteHeader(405);
    return;
  }
  http::HeaderSet(w.Headers(), "Content-Type", "text/plain; charset=utf-8");
  http::HeaderSet(w.Headers(), "X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  static constexpr std::string_view body = "404 page not found\n";
  (void)w.Write(body);  // a failed write only cuts the reply short
}

}  // namespace vorerero::cmd
