// Typed-record tests on an error itself, not on the errors it wraps: the
// error mappings match records by the error's own type.
#pragma once

#include "pkg/base/error.h"

namespace vorerero::cmd {

// The record when err itself is a T, else nullptr; lives as long as err.
template <class T>
const T* asOwnType(const Error& err) {
  auto* n = dynamic_cast<const errors::detail::RecordNode<T>*>(err.node());
  return n ? &n->record() : nullptr;
}
template <class T>
const T* asOwnType(const Error&& err) = delete;

// True when err itself is one of the record types.
template <class... Ts>
bool isOwnTypeOf(const Error& err) {
  return (... || (asOwnType<Ts>(err) != nullptr));
}

}  // namespace vorerero::cmd
