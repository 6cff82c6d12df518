// The request router: routes with path templates ("/{bucket}",
// "/{object:.+}"), method, query, header and custom matchers, and groups
// (sub-routers under a path prefix). Routes are tried in registration order,
// depth first; the first whose matchers all hold serves the request, with
// its template variables in Request::Vars. No match answers 404, a path
// that matched with the wrong method 405. Paths are matched as sent.
//
// Built once before serving; afterwards only read, from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/http/request.h"

namespace vorerero::cmd {

class Router;

// A compiled template: literal text and variables, "{name}" for one path
// segment, "{name:regexp}" for a regular expression. The common forms (a
// segment, digits, the rest of the path) match by plain comparison; only
// other expressions take a regular expression.
class pathTemplate {
 public:
  // prefix: matches the start of a path. An unbalanced brace makes the
  // template never match.
  static pathTemplate Compile(std::string tpl, bool prefix);
  bool Match(const std::string& path, std::vector<std::pair<std::string, std::string>>& vars) const;
  const std::string& Text() const { return text_; }
  bool Valid() const { return valid_; }

 private:
  // A piece of a template matched without the regular expression.
  struct piece {
    enum Kind { kLiteral, kSegment /* [^/]+ */, kDigits /* [0-9]+ */, kRest /* .+ */, kRestOrNone /* .* */ };
    Kind kind = kLiteral;
    std::string literal;
  };
  static std::optional<piece::Kind> plainKind(std::string_view expr);
  // Fills plain_ when every variable has a form whose greedy match is the
  // only one (a segment before a "/" or the end, digits or the rest last).
  void planPlain(const std::vector<piece>& pieces);
  bool matchPlain(std::string_view path, std::vector<std::pair<std::string, std::string>>& vars) const;

  std::string text_;
  bool valid_ = false;
  bool prefix_ = false;
  std::regex re_;
  std::optional<std::vector<piece>> plain_;
  std::vector<std::string> names_;
  std::vector<size_t> groups_;  // each variable's sub-match
};

class Route {
 public:
  // The whole path. Inside a group the template continues the group's.
  Route& Path(const std::string& tpl);
  // The start of the path.
  Route& PathPrefix(const std::string& tpl);
  Route& Methods(std::vector<std::string> methods);
  // Pairs of key and value template: "" or "{v:.*}" accept any value, a
  // literal must equal the key's first value.
  Route& Queries(std::vector<std::string> keyValues);
  // The header is present and its value contains a match of pattern.
  Route& HeadersRegexp(std::string name, const std::string& pattern);
  Route& MatcherFunc(std::function<bool(const http::Request&)> fn);
  Route& Handler(http::Handler h);
  // Makes this route a group; its routes see its path prefix.
  Router& Subrouter();

 private:
  friend class Router;
  enum class Outcome { NoMatch, MethodMismatch, Match };
  // methodFirst: another method is a mismatch before anything else is
  // looked at (its path may not even match).
  Outcome match(const http::Request& r, std::vector<std::pair<std::string, std::string>>& vars, bool methodFirst) const;

  std::string base_;  // the enclosing group's template
  std::optional<pathTemplate> path_;
  std::vector<std::string> methods_;
  struct queryMatcher {
    std::string key;
    std::optional<pathTemplate> value;  // nullopt: any value
  };
  std::vector<queryMatcher> queries_;
  std::vector<std::pair<std::string, std::regex>> headers_;
  std::vector<std::function<bool(const http::Request&)>> custom_;
  bool invalid_ = false;
  http::Handler handler_;
  std::unique_ptr<Router> sub_;
};

class Router {
 public:
  Router() = default;
  explicit Router(std::string base) : base_(std::move(base)) {}

  Route& NewRoute();
  Route& Path(const std::string& tpl) { return NewRoute().Path(tpl); }
  Route& PathPrefix(const std::string& tpl) { return NewRoute().PathPrefix(tpl); }
  Route& Methods(std::vector<std::string> m) { return NewRoute().Methods(std::move(m)); }
  Route& MatcherFunc(std::function<bool(const http::Request&)> fn) { return NewRoute().MatcherFunc(std::move(fn)); }

  // The matching route's handler with req.Vars set, or 404/405.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  // The handler that would serve r (nullptr: none) and whether a route
  // matched but for its method.
  const http::Handler* Match(http::Request& r, bool& methodMismatch) const;

 private:
  friend class Route;
  // The routes in order; methodFirst skips those of other methods unseen,
  // so methodMismatch then says nothing.
  const http::Handler* find(http::Request& r, bool methodFirst, bool& methodMismatch) const;
  std::string base_;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace vorerero::cmd
