// Object: the reader that GetObject returns. It reads an object's data
// from the provider on demand, seeks by reopening at an offset, and
// answers the object's information.
// Thread safety: all operations of one reader are serialised by the reader.
#pragma once

#include <cstdint>

#include "pkg/base/io.h"
#include "pkg/base/reader_at.h"
#include "s3client/object_info.h"

namespace s3client {

class Object : public vorerero::io::ReadCloser, public vorerero::io::ReaderAt {
 public:
  // ReadAt (io::ReaderAt) reads at an offset; the reads of one object are
  // serialised, so it is never read in parallel.
  // whence 0: from the start, 1: from the current offset, 2: from the end.
  virtual vorerero::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual vorerero::Result<ObjectInfo> Stat() = 0;
};

}  // namespace s3client
