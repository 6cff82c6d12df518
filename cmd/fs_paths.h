// Object paths and files of the filesystem store.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace vorerero::cmd {

// Joins the non-empty elements with "/" and cleans the result lexically
// (repeated slashes collapse, "." vanishes, ".." removes the element before
// it); a trailing "/" of the last element is kept. No elements give "".
std::string pathJoin(std::span<const std::string_view> elements);
std::string pathJoin(std::initializer_list<std::string_view> elements);

// Lexical clean of a slash-separated path ("" gives ".").
std::string cleanPath(std::string_view path);

// True when path, following links, names an existing regular file.
bool isFile(const std::string& path);

}  // namespace vorerero::cmd
