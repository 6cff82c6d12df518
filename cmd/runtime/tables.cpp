/*
 * Builds start-up failures of fixed kinds: each builder keeps its texts and adds the cause's
 * message when called.
 */
#include "cmd/runtime/tables.h"

namespace vorerero::cmd {

uiErrFn newUIErrFn(std::string msg, std::string action, std::string help) {
  // The closure owns its texts and copies them into each result, so a builder can be called
  // repeatedly and outlives the arguments it was made from.
  return [msg = std::move(msg), action = std::move(action), help = std::move(help)](const Error& cause) {
    return uiErr{.msg = msg, .detail = cause ? cause.Message() : std::string(), .action = action, .help = help};
  };
}

// These objects are constructed during static initialisation, whose order across source files is
// not fixed, so static initialisers elsewhere must not call them.
const uiErrFn uiErrInvalidCertificate = newUIErrFn("Invalid TLS certificate", "Please check your certificate", "");
const uiErrFn uiErrMissingKeyPassword =
    newUIErrFn("Missing TLS password", "TLS private key is encrypted but password in config file isn't set", "");
const uiErrFn uiErrWrongKeyPassword = newUIErrFn("Unable to decrypt the private key using the provided password",
                                                 "Please set the correct password in the config file", "");
const uiErrFn uiErrBackendTooNew =
    newUIErrFn("Backend version seems to be too recent", "Please update to the latest Vorerero version", "");
const uiErrFn uiErrBackendNotWritable = newUIErrFn(
    "Unable to write to the backend", "Please ensure Vorerero binary has write permissions for the backend", "");

}  // namespace vorerero::cmd
