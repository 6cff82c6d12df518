// DataReader: the rebuilt bytes of a reconstruction, in order.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "pkg/base/io.h"
#include "tarnel/pkg/tarnel/chunk.h"
#include "tarnel/pkg/tarnel/stream_util.h"

namespace tarnel {

namespace detail {
struct reconstruction;
}

// Thread safety: one consumer. Close may be called from another thread only
// when no Read is in progress.
class DataReader final : public vorerero::io::ReadCloser {
 public:
  explicit DataReader(std::shared_ptr<detail::reconstruction> r);
  ~DataReader() override;
  DataReader(const DataReader&) = delete;
  DataReader& operator=(const DataReader&) = delete;

  // The object's bytes of the range; 0 at its end; after a failure the
  // error of the reconstruction, again on every later call.
  vorerero::Result<std::size_t> Read(std::span<char> buf) override;
  // Stops the reconstruction (the consumer wants nothing more) and returns
  // once its workers have let go of the data. Never fails.
  vorerero::Error Close() override;

 private:
  void release();

  std::shared_ptr<detail::reconstruction> r_;
  Chunk chunk_;
  detail::pieceCursor cur_;  // over chunk_
  bool closed_ = false;
};

}  // namespace tarnel
