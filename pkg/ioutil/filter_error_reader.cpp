/*
 * Passes reads through and hands failures to the filter, whose empty Error becomes a read of 0
 * bytes.
 */
#include "pkg/ioutil/filter_error_reader.h"

namespace vorerero::ioutil {

Result<size_t> filterErrorReader::Read(std::span<char> buf) {
  auto n = reader_.Read(buf);
  if (n) return n;
  if (Error err = filterErrorFunc_(n.error()); err) return Unexpected(err);
  return 0;
}

}  // namespace vorerero::ioutil
