/*
 * Works out the configuration file's path from a list of arguments, falling back to the
 * environment. ProcessArguments supplies such a list from the kernel's record of the command line,
 * so a caller needs no access to main's argv. An option that is present but blank still wins:
 * ConfigFilePath then returns an empty path without looking at the environment.
 */
#include "pkg/properties/config_file.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

namespace vorerero::properties {

namespace {

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::optional<std::string> ConfigFlag(std::span<const std::string> args) {
  std::optional<std::string> found;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view name = a, value;
    bool inline_value = false;
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    if (name != "conf" && name != "c") continue;
    if (inline_value) {
      found = std::string(value);
    } else if (i + 1 < args.size()) {
      // Advancing i consumes the value, so one that looks like an option is not examined again:
      // "-c --conf" gives "--conf".
      found = args[++i];
    } else {
      found = std::string();
    }
  }
  return found;
}

std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(pos, end - pos));
    // Steps over one NUL only, which keeps empty arguments: "a\0\0b\0" gives "a", "" and "b".
    pos = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string ConfigFilePath(std::span<const std::string> args) {
  if (auto flag = ConfigFlag(args)) return Trim(*flag);
  const char* env = std::getenv("VORERERO_CONFIG");
  return env ? Trim(env) : std::string();
}

}  // namespace vorerero::properties
