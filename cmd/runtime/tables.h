// Process-wide values made before the command line is read: the release and
// server identification, the start-up failure builders, the filesystem
// store's lock timeouts and the epoch.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::cmd {

inline constexpr std::string_view kReleaseVersion = "3.2.6";
// Kept as it is: clients may match it.
inline constexpr std::string_view serverUserAgent = "Vorerero/3.2.6 (windows; amd64)";

inline const std::chrono::system_clock::time_point epochTime{};

// A start-up failure with a hint for the operator.
struct uiErr {
  std::string msg;
  std::string detail;
  std::string action;
  std::string help;  // a longer hint, may be empty
  // detail when set, else msg.
  std::string Message() const { return detail.empty() ? msg : detail; }
};

// Builds uiErrs of one kind: the detail is the cause's message ("" without
// a cause).
using uiErrFn = std::function<uiErr(const Error& cause)>;
uiErrFn newUIErrFn(std::string msg, std::string action, std::string help);

extern const uiErrFn uiErrInvalidCertificate;
extern const uiErrFn uiErrMissingKeyPassword;
extern const uiErrFn uiErrWrongKeyPassword;
extern const uiErrFn uiErrBackendTooNew;
extern const uiErrFn uiErrBackendNotWritable;

}  // namespace vorerero::cmd
