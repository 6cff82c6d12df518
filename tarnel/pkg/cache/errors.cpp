/*
 * Holds the base error values, their texts and the rules for matching them. A base value is
 * identified by its message alone, so WithDetails can copy it with a cause attached and Is still
 * recognises the copy. Status relies on that matching to reduce a whole chain of causes to one
 * word.
 */
#include "tarnel/pkg/cache/errors.h"

#include <fmt/format.h>

#include <array>

namespace tarnel::cache {

using vorerero::errors::As;

// Is compares these texts, so no two may be equal, and changing one changes what it matches.
const vorerero::Error ErrObjectDegraded = Error{"object degraded", {}};
const vorerero::Error ErrObjectNoRedundancy = Error{"object no-redundancy", {}};
const vorerero::Error ErrObjectUnavailable = Error{"object unavailable", {}};
const vorerero::Error ErrPartialRemove = Error{"partial remove", {}};
const vorerero::Error ErrPartialRollback = Error{"partial rollback", {}};
const vorerero::Error ErrDataCorruption = Error{"data corruption", {}};
const vorerero::Error ErrTooFewNodes = Error{"too few nodes", {}};
const vorerero::Error ErrNodesFull = Error{"nodes full", {}};

std::string Error::Message() const {
  if (!details) return "cache: " + message;
  return fmt::format("cache: {} / {}", message, details);
}

bool Error::Is(const vorerero::Error& target) const {
  // Details are ignored on both sides, so a degraded error with node failures matches the bare
  // value.
  const Error* t = As<Error>(target);
  return t != nullptr && t->message == message;
}

vorerero::Error WithDetails(const vorerero::Error& base, vorerero::Error details) {
  const Error* e = As<Error>(base);
  // Only the message is taken over; details that base already had are dropped. A base of another
  // type lends its full text.
  return Error{e ? e->message : base.Message(), std::move(details)};
}

std::string NodesError::Message() const {
  std::string joined;
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += fmt::format("node {}: {:?}", i, Errors[i] ? Errors[i].Message() : std::string("<nil>"));
  }
  return "nodes: " + joined;
}

std::string Status(const vorerero::Error& err) {
  if (!err) return "ok";
  // The first match wins. ErrTooFewNodes and ErrNodesFull have no word here and come out as
  // "unavailable" through their details.
  static const std::array<std::pair<const vorerero::Error*, const char*>, 5> words{{
      {&ErrObjectDegraded, "degraded"},
      {&ErrObjectNoRedundancy, "no-redundancy"},
      {&ErrPartialRollback, "partial rollback"},  // before unavailable: a failed write's rollback is both
      {&ErrObjectUnavailable, "unavailable"},
      {&ErrPartialRemove, "partial remove"},
  }};
  for (const auto& [value, word] : words) {
    if (vorerero::errors::Is(err, *value)) return word;
  }
  return fmt::format("unexpected: {:?}", err.Message());
}

namespace {

const char* codeName(Code c) {
  static constexpr std::array<const char*, 17> names{
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // A negative code becomes a huge index, so it also falls to "Unknown".
  const auto i = static_cast<size_t>(c);
  return i < names.size() ? names[i] : "Unknown";
}

}  // namespace

std::string RpcError::Message() const { return fmt::format("rpc error: code = {} desc = {}", codeName(code), message); }

}  // namespace tarnel::cache
