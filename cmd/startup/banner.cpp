/*
 * Builds and prints what the operator sees at start-up. startupBanner only assembles text from its
 * arguments and the state of the terminal; PrintVorereroStartupMessage reads the environment,
 * prints that text and adds the update notice if there is one. Colour is decided inside cyan and
 * red, so callers pass plain text and output to a file or pipe stays free of escape codes.
 */
#include "cmd/startup/banner.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>

#include "cmd/runtime/tables.h"
#include "cmd/startup/net_helpers.h"
#include "cmd/startup/update_notice.h"
#include "pkg/console/console.h"

namespace vorerero::startup {

namespace {

constexpr std::string_view kTLSDocs = "https://vorerero.example/docs/tls";
constexpr std::string_view kLERepository = "https://letsencrypt.org/repository/";

bool stdoutTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

// The listening line: the IPv4 address of the host, or all interfaces.
std::string listeningLine(const std::string& listenAddr) {
  // An address that cannot be split or resolved gives an empty line, which startupBanner leaves
  // out; the banner itself never fails over it.
  auto hp = splitHostPort(listenAddr);
  if (!hp) return "";
  int port = std::atoi(hp->port.c_str());
  if (hp->host.empty()) return cyan(fmt::format("  listening on all interfaces (0.0.0.0:{})", port));
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. Only the
  // first result is shown, and a host with no IPv4 address gives no line.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hp->host.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  ::freeaddrinfo(res);
  return cyan(fmt::format("  listening on interface {}:{}", buf, port));
}

}  // namespace

// An empty string padded with hyphens to 60 columns, built once; the returned reference stays
// valid for the life of the process.
const std::string& separator() {
  static const std::string s = fmt::format("{:-<60} ", "");
  return s;
}

std::string cyan(const std::string& s) { return stdoutTerminal() ? "\x1b[36m" + s + "\x1b[0m" : s; }

std::string red(const std::string& s) {
  // Decided at the first call and kept, whereas cyan asks again each time.
  static const bool both = stdoutTerminal() && ::isatty(STDERR_FILENO) == 1;
  return both ? "\x1b[31m" + s + "\x1b[0m" : s;
}

std::string startupBanner(const std::string& listenAddr, const std::vector<std::string>& endpoints, bool tls,
                          bool root) {
  std::string out = "\n" + cyan("Vorerero running and accessible at:") + "\n\n";
  for (const auto& e : endpoints) out += "  " + e + "\n";
  if (auto line = listeningLine(listenAddr); !line.empty()) out += line + "\n";
  out += "\n";
  // One separator serves both warnings, and a TLS server not run as root gets none.
  if (root || !tls) out += separator() + "\n";
  if (!tls) out += "- TLS is " + red("disabled") + "\n" + fmt::format("    See {}\n\n", kTLSDocs);
  if (root) out += "- Running Vorerero as " + red("root") + "\n";
  return out;
}

void PrintVorereroStartupMessage(const std::string& listenAddr, const std::vector<std::string>& endpoints, bool tls) {
  const char* user = std::getenv("USER");
  // The warning follows the USER variable, not the process's user id; an unset USER counts as not
  // root.
  bool root = user != nullptr && std::string_view(user) == "root";
  // The banner is passed as an argument, not as the format string, so braces in an endpoint are
  // printed as they are.
  console::Printf("{}", startupBanner(listenAddr, endpoints, tls, root));
  const char* feed = std::getenv("VORERERO_UPDATE_FEED_URL");
  // A null pointer must not reach a string, so an unset feed is passed as an empty URL. An empty
  // notice prints nothing.
  if (auto notice = updateNotice(feed ? feed : "", std::string(cmd::kReleaseVersion)); !notice.empty()) {
    console::Printf("{}", notice);
  }
}

// Only prints; refusing to start is up to the caller.
void PrintAcceptLetsEncryptSA() {
  console::Printf("Let's Encrypt Subscriber Agreement must be accepted before Vorerero can start\n");
  console::Printf("with automatic certificate management enabled. The document can be downloaded from\n");
  console::Printf("\n");
  console::Printf("{}\n", cyan("  " + std::string(kLERepository)));
  console::Printf("\n");
  console::Printf("You can accept by specifying the --accept-le-sa command line option,\n");
  console::Printf("or setting the ACCEPT_LE_SA environment variable to Y.\n");
}

}  // namespace vorerero::startup
