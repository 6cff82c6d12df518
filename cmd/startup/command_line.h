// The command line: flags, the help text, the version line and the .env
// file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vorerero::startup {

// What the command line said. A text flag that was given holds a value,
// even an empty one.
struct CommandLine {
  std::optional<std::string> listen;
  std::optional<std::string> conf;
  bool enableEDP = false;
  bool disableEDP = false;
  std::string tikaURL;
  std::string hostnames;
  bool acceptLESA = false;
  bool version = false;
  bool help = false;
  std::vector<std::string> args;  // positional arguments
};

// The parsed command line, or the usage error. argv[0] is the program.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& argv);

// The help text; helpName is the running program's file name.
std::string HelpText(const std::string& helpName);
// "vorerero version 3.2.6".
std::string VersionLine();

// Lines "NAME=value" (an optional "export ", quotes around the value and
// "#" comment lines allowed); nullopt when a line does not parse.
std::optional<std::map<std::string, std::string>> parseDotEnv(const std::string& text);
// Sets the variables of ./.env that the environment lacks; a missing or
// malformed file is ignored.
void loadDotEnv();

}  // namespace vorerero::startup
