// Streams that are a range of an open file, and writers that send such a
// range themselves (sendfile): a reply of file bytes then crosses no buffer
// of ours. A stream that transforms its bytes (decryption, decompression)
// is no such range, and the bytes go through Read as always.
#pragma once

#include <cstdint>
#include <optional>

#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace vorerero::io {

struct FileRange {
  int Fd = -1;
  int64_t Offset = 0;
  int64_t Length = 0;
};

// The "file shorter than its recorded size" error.
extern const Error ErrFileShorterThanRecorded;

class FileRangeSource {
 public:
  virtual ~FileRangeSource() = default;
  // The rest of the stream as a range of its file, which stays open until
  // the stream is closed; the stream then counts as read to its end. None
  // (and the stream untouched) when it is not exactly that.
  virtual std::optional<FileRange> TakeFileRange() = 0;
};

class FileRangeSink {
 public:
  virtual ~FileRangeSink() = default;
  // Sends the range's bytes as the next ones written; fails with
  // ErrFileShorterThanRecorded, before writing anything, when the file ends
  // before the range does.
  virtual Error WriteFileRange(const FileRange& r) = 0;
};

// r's rest as a file range when it is a FileRangeSource that has one.
std::optional<FileRange> TakeFileRange(io::Reader& r);

// Writes the range to w: through w's own WriteFileRange when it has one,
// else read in pieces into a buffer and written.
Error WriteFileRange(io::Writer& w, const FileRange& r);

// Reads exactly out.size() bytes of r's start into out and moves r past
// them; ErrFileShorterThanRecorded when the file ends first.
Error ReadFromRange(FileRange& r, std::span<char> out);

// ErrFileShorterThanRecorded when the file ends before r does.
Error CheckFileRange(const FileRange& r);

}  // namespace vorerero::io
