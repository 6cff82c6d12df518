// The start-up banner and the subscriber-agreement notice.
#pragma once

#include <string>
#include <vector>

namespace vorerero::startup {

// Colour only when standard output is a terminal (red: both outputs).
std::string cyan(const std::string& s);
std::string red(const std::string& s);
// 60 hyphens and a blank, around the banner's warnings and notices.
const std::string& separator();

// Where the server is reached, the listening interface and the warnings
// about plain HTTP and running as root.
std::string startupBanner(const std::string& listenAddr, const std::vector<std::string>& endpoints, bool tls,
                          bool root);
void PrintVorereroStartupMessage(const std::string& listenAddr, const std::vector<std::string>& endpoints, bool tls);
void PrintAcceptLetsEncryptSA();

}  // namespace vorerero::startup
