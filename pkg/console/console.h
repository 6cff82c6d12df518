// Plain console messages under a theme tag, with the program name as prefix
// and the tag's colours when the stream is a terminal. One lock serialises
// every print, so lines of concurrent threads never mix.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vorerero::console {

// Terminal graphic-rendition codes of a theme tag ("Debug", "Fatal", "Error",
// "Info", "Print", "PrintB", "PrintC"); empty for none or an unknown tag.
const std::vector<int>& ThemeCodes(std::string_view tag);

// Prints text under tag. hasValues tells whether the caller gave values:
// "Info", "Debug", "Error" and "Fatal" print nothing without any.
//   "Info": "<prog>: " + text to standard output;
//   "Debug": "<prog>: <DEBUG> " + text to standard error;
//   "Error", "Fatal": "<prog>: <ERROR> " + text to standard error;
//   any other tag: text alone to standard output.
void consolePrint(std::string_view tag, bool hasValues, std::string_view text);

// The streams and whether each is a terminal; for tests. Colours are on only
// for a terminal stream and when TERM is not "dumb".
void SetStreamsForTest(std::FILE* out, bool outTerminal, std::FILE* err, bool errTerminal);
// The name the process was started under, without its directory.
std::string ProgramName();

// Runs before every print: a writer that holds lines for the same streams
// (the background log writer) writes them out first, so the two keep their
// order. Set before threads print.
void SetBeforePrint(void (*fn)());

// Ends the process with exit status 1.
[[noreturn]] void exitFatal();

namespace detail {
// Values one after another; a blank between two operands when neither is a
// string.
template <class... A>
std::string values(const A&... a) {
  std::string out;
  bool prevString = true;
  auto one = [&](const auto& v) {
    constexpr bool isString = std::is_convertible_v<decltype(v), std::string_view>;
    if (!out.empty() && !isString && !prevString) out += ' ';
    out += fmt::format("{}", v);
    prevString = isString;
  };
  (one(a), ...);
  return out;
}
template <class... A>
std::string line(const A&... a) {
  std::vector<std::string> parts{fmt::format("{}", a)...};
  return fmt::format("{}\n", fmt::join(parts, " "));
}
}  // namespace detail

template <class... A>
void Printf(fmt::format_string<A...> f, A&&... a) {
  consolePrint("Print", sizeof...(A) > 0, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Println(const A&... a) {
  consolePrint("Print", sizeof...(A) > 0, detail::line(a...));
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  consolePrint("Info", sizeof...(A) > 0, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Infoln(const A&... a) {
  consolePrint("Info", sizeof...(A) > 0, detail::line(a...));
}
template <class... A>
void Error(const A&... a) {
  consolePrint("Error", sizeof...(A) > 0, detail::values(a...));
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  consolePrint("Error", sizeof...(A) > 0, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Errorln(const A&... a) {
  consolePrint("Error", sizeof...(A) > 0, detail::line(a...));
}
template <class... A>
[[noreturn]] void Fatal(const A&... a) {
  consolePrint("Fatal", sizeof...(A) > 0, detail::values(a...));
  exitFatal();
}
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  consolePrint("Fatal", sizeof...(A) > 0, fmt::format(f, std::forward<A>(a)...));
  exitFatal();
}
template <class... A>
[[noreturn]] void Fatalln(const A&... a) {
  consolePrint("Fatal", sizeof...(A) > 0, detail::line(a...));
  exitFatal();
}

}  // namespace vorerero::console
