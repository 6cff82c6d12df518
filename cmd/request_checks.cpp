/*
 * Tests a request's path for dot components and guesses from the user agent or path whether a
 * browser sent it.
 */
#include "cmd/request_checks.h"

namespace vorerero::cmd {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  while (!s.empty() && ws.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && ws.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

bool hasBadPathComponent(std::string_view path) {
  path = trimSpace(path);
  while (true) {
    size_t slash = path.find('/');
    // Without a further slash, substr takes all that is left, so the last component is tested
    // before the loop returns. For "a/ .. /b" the second part trims to ".." and gives true.
    std::string_view part = trimSpace(path.substr(0, slash));
    if (part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

bool guessIsBrowserReq(const http::Request* r) {
  if (r == nullptr) return false;
  return http::HeaderGet(r->Header, "User-Agent").find("Mozilla") != std::string::npos ||
         r->URL.Path.find("/vorerero/download/") != std::string::npos;
}

}  // namespace vorerero::cmd
