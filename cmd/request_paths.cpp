/*
 * Splits paths by position alone, with no percent-decoding: the pieces keep the characters they
 * had in the input. A path without a separating slash is all bucket.
 */
#include "cmd/request_paths.h"

namespace vorerero::cmd {

BucketObjectVersion path2BucketAndObject(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), "", ""};
  BucketObjectVersion out{std::string(path.substr(0, slash)), "", ""};
  std::string_view rest = path.substr(slash + 1);
  constexpr std::string_view marker = "?versionId=";
  // This marker alone ends the object, so other query text stays part of its name.
  size_t first = rest.find(marker);
  if (first == std::string_view::npos) {
    out.object = std::string(rest);
    return out;
  }
  out.object = std::string(rest.substr(0, first));
  std::string_view version = rest.substr(first + marker.size());
  // With a single marker, find gives npos and substr runs to the end; with two, "a?versionId=b" is
  // cut to "a".
  out.versionID = std::string(version.substr(0, version.find(marker)));
  return out;
}

BucketObject urlPath2BucketObjectName(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), ""};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

Result<std::string> getResource(std::string_view path, std::string_view /*host*/,
                                const std::vector<std::string>& /*domains*/) {
  return std::string(path);
}

}  // namespace vorerero::cmd
