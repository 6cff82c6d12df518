// uiErr: a start-up error meant for a person, with what to do about it.
// A stand-in for the server runtime's record of the same name.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/error.h"

namespace vorerero::cmd::fs {

struct uiErr {
  std::string msg;
  std::string detail;
  std::string action;
  std::string help;
  // detail when set, else msg.
  std::string Message() const { return detail.empty() ? msg : detail; }
};

// Turns an error into a uiErr with this message, action and help and the
// error's text as detail.
using uiErrFn = std::function<uiErr(const Error&)>;
inline uiErrFn newUIErrFn(std::string msg, std::string action, std::string help) {
  return [msg = std::move(msg), action = std::move(action), help = std::move(help)](const Error& err) {
    return uiErr{msg, err.Message(), action, help};
  };
}

inline const uiErrFn uiErrUnableToWriteBackend = newUIErrFn(
    "Unable to write to the backend", "Please ensure Vorerero binary has write permissions for the backend", "");
inline const uiErrFn uiErrBackendTooRecent = newUIErrFn(
    "Backend version seems to be too recent", "Please update to the latest Vorerero version", "");

}  // namespace vorerero::cmd::fs
