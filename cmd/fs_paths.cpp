/*
 * Joins and cleans object paths as plain text and tests whether a path names a regular file. Both
 * joins end in the span version, which skips empty elements, cleans the joined text and then
 * restores a trailing slash that cleaning removed.
 */
#include "cmd/fs_paths.h"

#include <sys/stat.h>

#include <vector>

namespace vorerero::cmd {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the last character so that the final segment is closed like the others.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string pathJoin(std::span<const std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  std::string out = cleanPath(joined);
  // The second test avoids doubling the slash when the result is the root itself.
  if (!elements.empty() && elements.back().ends_with('/') && !out.ends_with('/')) out += '/';
  return out;
}

std::string pathJoin(std::initializer_list<std::string_view> elements) {
  return pathJoin(std::span<const std::string_view>(elements.begin(), elements.size()));
}

bool isFile(const std::string& path) {
  struct stat st {};
  // stat reports on a link's target, so a dangling link fails here and gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vorerero::cmd
