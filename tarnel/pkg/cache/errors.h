// The cache cluster's outcomes and errors.
//
// Cluster-wide operations judge the number of nodes that answered: all k+m
// no error, more than k ErrObjectDegraded, exactly k ErrObjectNoRedundancy,
// fewer ErrObjectUnavailable. A failure is a copy of one of the base values
// below with details (usually a NodesError); errors::Is matches it by its
// message, along the chain of wrapped causes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace tarnel::cache {

// The cache error: a fixed condition and its cause.
struct Error {
  std::string message;
  vorerero::Error details;

  // "cache: <message>", then " / <details>" when there are details.
  std::string Message() const;
  vorerero::Error Unwrap() const { return details; }
  // The same condition: a cache Error with the same message.
  bool Is(const vorerero::Error& target) const;
};

extern const vorerero::Error ErrObjectDegraded;      // "object degraded"
extern const vorerero::Error ErrObjectNoRedundancy;  // "object no-redundancy"
extern const vorerero::Error ErrObjectUnavailable;   // "object unavailable"
extern const vorerero::Error ErrPartialRemove;       // "partial remove"
extern const vorerero::Error ErrPartialRollback;     // "partial rollback"
extern const vorerero::Error ErrDataCorruption;      // "data corruption"
// A write that stored fewer than k shards: too few nodes took part, or one
// of those that failed was out of space. Their details are an
// ErrObjectUnavailable, so that they are that error too.
extern const vorerero::Error ErrTooFewNodes;  // "too few nodes"
extern const vorerero::Error ErrNodesFull;    // "nodes full"

// A copy of the base value `base` (one of the above) with details.
vorerero::Error WithDetails(const vorerero::Error& base, vorerero::Error details);

// One entry per node, in node order; none for a node that succeeded.
struct NodesError {
  std::vector<vorerero::Error> Errors;
  // "nodes: node 0: \"<nil>\", node 1: \"...\"".
  std::string Message() const;
};

// The short word of an outcome: "ok", "degraded", "no-redundancy",
// "unavailable", "partial remove", "partial rollback", else "unexpected: "
// and the quoted error text.
std::string Status(const vorerero::Error& err);

// The status codes of the transport, by their numbers.
enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// A status from a node, or one the client produces for a protocol
// violation. Prints as "rpc error: code = DataLoss desc = ...".
struct RpcError {
  cache::Code code = Code::kUnknown;
  std::string message;

  std::string Message() const;
};

}  // namespace tarnel::cache
