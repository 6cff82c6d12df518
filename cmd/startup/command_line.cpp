/*
 * Reads the server's settings from the command line and from a .env file, and writes the help
 * text. The table in flags() drives both the help and the parser: ParseCommandLine looks each flag
 * up there, learns whether it takes a value, and then stores it by name. The .env half is
 * separate: loadDotEnv passes the file's text to parseDotEnv and puts the result into the process
 * environment, so it has to run before the code that reads those variables.
 */
#include "cmd/startup/command_line.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cmd/runtime/tables.h"

namespace vorerero::startup {

namespace {

struct flagSpec {
  std::string name;
  std::string shortName;
  bool text;
  std::string usage;
};

// Help lists the flags in this order. A new entry also needs its assignment in ParseCommandLine;
// without one the flag is accepted and has no effect.
const std::vector<flagSpec>& flags() {
  static const std::vector<flagSpec> f = {
      {"listen", "", true,
       "Listen to address:port. An address may also be a hostname. Overrides listen value in config file."},
      {"conf", "c", true, "Path to configuration file."},
      {"enable-edp", "", false, "Enable the use of event driven policies."},
      {"disable-edp", "", false, "Disable the use of event driven policies."},
      {"tika-url", "", true, "Tika server URL (e.g http://localhost:9998/)"},
      {"hostnames", "", true,
       "Comma separated list of hostnames. Vorerero will use Let's Encrypt to automatically obtain and refresh "
       "certificates for these hostnames (instead of certificate in config dir)."},
      {"accept-le-sa", "", false,
       "Accept current Let's Encrypt Subscriber Agreement, required to get automatically managed HTTPS "
       "certificates from Let's Encrypt."},
      {"version", "", false, "Print application version"},
      {"help", "h", false, "show help"},
  };
  return f;
}

// Gives "--conf value, -c value" for a text flag with a short name and "--version" for a switch
// without one. HelpText measures and prints this same string, so the columns line up.
std::string notation(const flagSpec& f) {
  std::string s = "--" + f.name + (f.text ? " value" : "");
  if (!f.shortName.empty()) s += ", -" + f.shortName + (f.text ? " value" : "");
  return s;
}

}  // namespace

std::string VersionLine() { return fmt::format("vorerero version {}", cmd::kReleaseVersion); }

std::string HelpText(const std::string& helpName) {
  std::string out = "NAME:\n  vorerero - Start object storage gateway.\n\n";
  out += "DESCRIPTION:\n  Vorerero is a Amazon S3 compatible object storage gateway.\n\n";
  out += "USAGE:\n  " + helpName + " [FLAGS] \n\nFLAGS:\n";
  size_t width = 0;
  // The widest notation sets the column for all: "--conf value, -c value" has 22 characters, so
  // each usage text starts after 26, counting the two blanks on either side.
  for (const auto& f : flags()) width = std::max(width, notation(f).size());
  for (const auto& f : flags()) out += fmt::format("  {:<{}}  {}\n", notation(f), width, f.usage);
  out += "  \nVERSION:\n  ";
  out += cmd::kReleaseVersion;
  out += "\n";
  return out;
}

// Skips argv[0], the program's name, and stops at the first error, so a caller gets either a
// complete CommandLine or none. A flag given twice keeps its last value.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& argv) {
  CommandLine cl;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {
      cl.args.insert(cl.args.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      break;
    }
    // A lone "-" and an empty argument count as positional too. The size test also makes a[1]
    // below valid.
    if (a.size() < 2 || a[0] != '-') {
      // Flags end at the first positional argument.
      cl.args.insert(cl.args.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
      break;
    }
    // One dash and two mean the same, for long and short names alike: "-conf" and "--c" both find
    // conf.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> inlineValue;
    if (auto eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const flagSpec* spec = nullptr;
    for (const auto& f : flags()) {
      if (f.name == name || (!f.shortName.empty() && f.shortName == name)) spec = &f;
    }
    if (!spec) return Unexpected(errors::Errorf("flag provided but not defined: -{}", name));
    if (spec->text) {
      std::string value;
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < argv.size()) {
        // The next argument is taken whatever it looks like: "--conf --help" sets conf to
        // "--help". Advancing i keeps it from being parsed again as a flag.
        value = argv[++i];
      } else {
        return Unexpected(errors::Errorf("flag needs an argument: -{}", name));
      }
      if (spec->name == "listen") cl.listen = value;
      if (spec->name == "conf") cl.conf = value;
      if (spec->name == "tika-url") cl.tikaURL = value;
      if (spec->name == "hostnames") cl.hostnames = value;
      continue;
    }
    // A switch takes a value only after "=". In "--version false" the switch is on and "false"
    // becomes the first positional argument, which ends the flags.
    bool on = true;
    if (inlineValue) {
      if (*inlineValue == "true" || *inlineValue == "1") {
        on = true;
      } else if (*inlineValue == "false" || *inlineValue == "0") {
        on = false;
      } else {
        return Unexpected(errors::Errorf("invalid boolean value \"{}\" for -{}", *inlineValue, name));
      }
    }
    if (spec->name == "enable-edp") cl.enableEDP = on;
    if (spec->name == "disable-edp") cl.disableEDP = on;
    if (spec->name == "accept-le-sa") cl.acceptLESA = on;
    if (spec->name == "version") cl.version = on;
    if (spec->name == "help") cl.help = on;
  }
  return cl;
}

// One malformed line, without "=" or with a bad name, rejects the whole text, including variables
// already read. An empty text gives an empty map, not nullopt.
std::optional<std::map<std::string, std::string>> parseDotEnv(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CRLF line ending, which would otherwise become part
    // of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first);
    if (line.starts_with("export ")) line = line.substr(7);
    auto eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string name = line.substr(0, eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name.empty() || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.") !=
                            std::string::npos) {
      return std::nullopt;
    }
    std::string value = line.substr(eq + 1);
    auto vfirst = value.find_first_not_of(" \t");
    value = vfirst == std::string::npos ? "" : value.substr(vfirst);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // Matching quotes are removed and protect a " #" between them: "'a # b'" gives "a # b", while
    // the same text without quotes gives "a". A hash with no blank before it, as in "a#b", stays.
    // The size test keeps a single quote character from matching itself.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else if (auto hash = value.find(" #"); hash != std::string::npos) {
      value = value.substr(0, hash);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // A name that occurs twice keeps its later value.
    out[name] = value;
  }
  return out;
}

// Looks in the current working directory. A file that is missing or does not parse leaves the
// environment as it was, without a message.
void loadDotEnv() {
  std::ifstream f(".env", std::ios::binary);
  if (!f) return;
  std::stringstream ss;
  ss << f.rdbuf();
  auto vars = parseDotEnv(ss.str());
  if (!vars) return;
  // The last argument, 0, keeps variables that are already set, so the real environment wins over
  // the file. setenv is not safe beside getenv in other threads, so this belongs before any are
  // started.
  for (const auto& [k, v] : *vars) ::setenv(k.c_str(), v.c_str(), 0);
}

}  // namespace vorerero::startup
