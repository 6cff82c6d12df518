// errors::AsOwn: a typed record looked up on an error itself, not among the
// errors it wraps (errors::As searches the whole chain), for the mappings
// that decide by an error's own type.
#pragma once

#include "pkg/base/error.h"

namespace vorerero::errors {

// The record when err itself is a T, or nullptr. The pointer lives as long
// as any copy of err.
template <class T>
const T* AsOwn(const Error& err) {
  auto* n = dynamic_cast<const detail::RecordNode<T>*>(err.node());
  return n ? &n->record() : nullptr;
}
// The pointer would dangle as soon as the temporary dies: keep the Error.
template <class T>
const T* AsOwn(const Error&& err) = delete;

}  // namespace vorerero::errors
