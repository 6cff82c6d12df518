/*
 * Turns a tag and a finished text into one write to standard output or standard error.
 * consolePrint runs the hook, takes the print lock and picks stream and prefix from the tag; write
 * then adds the colour codes that ThemeCodes lists for it. The streams and their terminal flags
 * live in one function-local static, which is read and replaced only under that lock.
 */
#include "pkg/console/console.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace vorerero::console {

namespace {

struct streams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool outTerminal = false;
  bool errTerminal = false;
};

bool colourAllowed() {
  const char* term = std::getenv("TERM");
  return !(term != nullptr && std::string_view(term) == "dumb");
}

std::atomic<void (*)()> beforePrint{nullptr};

std::mutex& printLock() {
  static std::mutex mu;
  return mu;
}

streams& state() {
  // Colour on standard output needs descriptor 1 to be a terminal, colour on standard error needs
  // both 1 and 2, so redirecting output alone also turns off the colours of error messages. This
  // is decided once, on the first use.
  static streams s{stdout, stderr, colourAllowed() && ::isatty(1) == 1,
                   colourAllowed() && ::isatty(1) == 1 && ::isatty(2) == 1};
  return s;
}

std::string coloured(std::string_view tag, std::string_view text) {
  const auto& codes = ThemeCodes(tag);
  if (codes.empty()) return std::string(text);
  // Codes {34, 1} put ESC[34;1m before the text and ESC[0m after it; a newline that ends the text
  // therefore comes before the reset.
  return fmt::format("\x1b[{}m{}\x1b[0m", fmt::join(codes, ";"), text);
}

void write(std::FILE* f, bool terminal, std::string_view tag, std::string_view text) {
  std::string s = terminal ? coloured(tag, text) : std::string(text);
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

const std::vector<int>& ThemeCodes(std::string_view tag) {
  static const std::map<std::string, std::vector<int>, std::less<>> themes = {
      {"Debug", {37, 2, 3}}, {"Fatal", {31, 3, 1}}, {"Error", {33, 3}},  {"Info", {32, 1}},
      {"Print", {}},         {"PrintB", {34, 1}},   {"PrintC", {32, 1}},
  };
  static const std::vector<int> none;
  auto it = themes.find(tag);
  return it == themes.end() ? none : it->second;
}

std::string ProgramName() { return program_invocation_short_name; }

void SetStreamsForTest(std::FILE* out, bool outTerminal, std::FILE* err, bool errTerminal) {
  std::lock_guard lock(printLock());
  // The earlier streams are neither flushed nor closed; the caller must keep the new ones open
  // until they are replaced.
  state() = streams{out, err, outTerminal, errTerminal};
}

void SetBeforePrint(void (*fn)()) { beforePrint.store(fn); }

void consolePrint(std::string_view tag, bool hasValues, std::string_view text) {
  // The hook runs outside the print lock, and also for a message that is then dropped for having
  // no values.
  if (auto* fn = beforePrint.load()) fn();
  std::lock_guard lock(printLock());
  streams& s = state();
  if (tag == "Info" || tag == "Debug" || tag == "Error" || tag == "Fatal") {
    if (!hasValues) return;
    std::string prefix = ProgramName() + ": ";
    if (tag == "Debug") prefix += "<DEBUG> ";
    if (tag == "Error" || tag == "Fatal") prefix += "<ERROR> ";
    bool toOut = tag == "Info";
    write(toOut ? s.out : s.err, toOut ? s.outTerminal : s.errTerminal, tag, prefix + std::string(text));
    return;
  }
  write(s.out, s.outTerminal, tag, text);
}

void exitFatal() { std::exit(1); }

}  // namespace vorerero::console
