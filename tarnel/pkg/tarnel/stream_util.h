// Small stream helpers shared by the encoder and the reconstruction.
#pragma once

#include <cstddef>
#include <span>

#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace tarnel::detail {

// What readFull got: n bytes, then the end of the stream (eof), an error,
// or neither when buf is full.
struct fill {
  std::size_t n = 0;
  bool eof = false;
  vorerero::Error err;
};

// Reads until buf is full, the stream ends or a read fails.
inline fill readFull(vorerero::io::Reader& r, std::span<char> buf) {
  fill f;
  while (f.n < buf.size()) {
    auto got = r.Read(buf.subspan(f.n));
    if (!got) {
      f.err = got.error();
      return f;
    }
    if (*got == 0) {
      f.eof = true;
      return f;
    }
    f.n += *got;
  }
  return f;
}

}  // namespace tarnel::detail

#include <algorithm>

#include "kolvi/pkg/memops/memops.h"
#include "tarnel/pkg/tarnel/errors.h"

namespace tarnel::detail {

// The reading side of a queue of byte pieces that ends with one element
// carrying an error (errEndOfStream for a clean end).
struct pieceCursor {
  std::span<const char> piece;
  std::size_t pos = 0;
  vorerero::Error err;

  bool usedUp() const { return pos == piece.size(); }

  // Fills p from the pieces; next() is called for a new piece (it sets
  // piece and err and resets pos) while none is held and no error came.
  // Returns the bytes copied; once the data is used up, 0 for a clean end
  // and the error otherwise, again on every later call.
  template <class Next>
  vorerero::Result<std::size_t> read(std::span<char> p, Next&& next) {
    std::size_t copied = 0;
    while (copied < p.size()) {
      if (usedUp()) {
        if (err) break;
        next();
        continue;
      }
      const std::size_t n = std::min(p.size() - copied, piece.size() - pos);
      kolvi::memops::Memcpy(p, static_cast<int64_t>(copied), piece, static_cast<int64_t>(pos), static_cast<int64_t>(n));
      copied += n;
      pos += n;
    }
    if (copied > 0 || !err || !usedUp()) return copied;
    if (err == errEndOfStream) return std::size_t{0};
    return vorerero::Unexpected(err);
  }
};

}  // namespace tarnel::detail
