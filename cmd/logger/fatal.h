// The fatal-error printer with its red ERROR label, and the informational
// and start-up printers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/console/console.h"

namespace vorerero::logger {

// Both standard output and standard error are terminals.
bool isTerminal();

// The text of fatal: the error's text; "msg, err: e" with a message;
// "msg, err: e, data: [d1 d2]" with data values as well.
std::string fatalText(const vorerero::Error& err, std::string_view msg, const std::vector<std::string>& data);

// What the fatal printer writes for text: each line up to the first empty
// one, after the ERROR label (the first) or the blank label (the others),
// the label kept on screen by cursor save/restore and a move right by 6.
std::string prettyFatalText(std::string_view text, bool terminal);

// Prints fatalText through the fatal printer and ends the process with exit
// status 1.
[[noreturn]] void fatal(const vorerero::Error& err, std::string_view msg, const std::vector<std::string>& data = {});

// Informational and start-up lines: the console's "Print" tag.
template <class... A>
void infoMsg(fmt::format_string<A...> f, A&&... a) {
  console::Printf(f, std::forward<A>(a)...);
}
template <class... A>
void startUpMsg(fmt::format_string<A...> f, A&&... a) {
  console::Printf(f, std::forward<A>(a)...);
}

}  // namespace vorerero::logger
