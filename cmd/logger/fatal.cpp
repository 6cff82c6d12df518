/*
 * Writes a fatal error to standard output and ends the process with status 1. The error, message
 * and data are first joined into one text, which is then split into labelled lines.
 */
#include "cmd/logger/fatal.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cmd/logger/background_writer.h"

namespace vorerero::logger {

namespace {
constexpr int kLabelWidth = 6;  // "ERROR" and a blank
}  // namespace

bool isTerminal() { return ::isatty(1) == 1 && ::isatty(2) == 1; }

std::string fatalText(const vorerero::Error& err, std::string_view msg, const std::vector<std::string>& data) {
  if (msg.empty()) return err.Message();
  if (data.empty()) return fmt::format("{}, err: {}", msg, err.Message());
  return fmt::format("{}, err: {}, data: [{}]", msg, err.Message(), fmt::join(data, " "));
}

std::string prettyFatalText(std::string_view text, bool terminal) {
  const std::string errorLabel = terminal ? "\x1b[1;97;41mERROR\x1b[0m " : "ERROR ";
  const std::string blankLabel = terminal ? "\x1b[41m     \x1b[0m " : "      ";
  std::string out;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n');
    // Without a further line break nl is npos and substr takes the rest. A trailing break leaves
    // an empty line, which ends the loop, so "one\n" prints one labelled line.
    std::string_view line = text.substr(0, nl);
    if (line.empty()) break;
    if (terminal)
      out +=
          "\x1b"
          "7";
    out += first ? errorLabel : blankLabel;
    // The cursor returns to where it was saved before the label and moves past the label's six
    // visible columns; the colour codes take up none.
    if (terminal)
      out += fmt::format(
          "\x1b"
          "8\x1b[{}C",
          kLabelWidth);
    out += line;
    out += '\n';
    first = false;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

void fatal(const vorerero::Error& err, std::string_view msg, const std::vector<std::string>& data) {
  FlushBackgroundWriters();  // the lines before the cause go first
  std::string out = prettyFatalText(fatalText(err, msg, data), isTerminal());
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace vorerero::logger
