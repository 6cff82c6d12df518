/*
 * Moves a stretch of an open file to a writer: a writer that is a FileRangeSink gets the range
 * itself, another gets the bytes copied through a heap buffer. Reads are positional, so progress
 * lives in the FileRange and the descriptor's own offset stays put. The copying path checks the
 * size first, yet a file that shrinks later still fails, with earlier pieces already written.
 */
#include "pkg/base/file_range.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vorerero::io {

const Error ErrFileShorterThanRecorded = errors::New("file shorter than its recorded size");

std::optional<FileRange> TakeFileRange(io::Reader& r) {
  auto* s = dynamic_cast<FileRangeSource*>(&r);
  return s ? s->TakeFileRange() : std::nullopt;
}

Error CheckFileRange(const FileRange& r) {
  struct stat st {};
  if (::fstat(r.Fd, &st) != 0) return errors::Errorf("fstat: {}", errors::New(std::strerror(errno)));
  if (r.Offset + r.Length > st.st_size) return ErrFileShorterThanRecorded;
  return {};
}

Error ReadFromRange(FileRange& r, std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
    // pread may return less than asked, so the loop goes on until out is full, moving r on by what
    // arrived.
    ssize_t n = ::pread(r.Fd, out.data() + got, out.size() - got, r.Offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Errorf("reading the file: {}", errors::New(std::strerror(errno)));
    if (n == 0) return ErrFileShorterThanRecorded;
    got += static_cast<size_t>(n);
    r.Offset += n;
    r.Length -= n;
  }
  return {};
}

Error WriteFileRange(io::Writer& w, const FileRange& range) {
  if (auto* sink = dynamic_cast<FileRangeSink*>(&w)) return sink->WriteFileRange(range);
  VORERERO_RETURN_IF_ERROR(CheckFileRange(range));
  // A 100-byte range gets a 100-byte buffer, a 1 MiB range one of 256 KiB used four times.
  constexpr int64_t kPiece = int64_t{256} * 1024;
  // Written over before it is read: no need to clear it.
  const auto size = static_cast<size_t>(std::min(kPiece, std::max<int64_t>(range.Length, 1)));
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  FileRange r = range;
  while (r.Length > 0) {
    std::span<char> piece(buf.get(), static_cast<size_t>(std::min<int64_t>(r.Length, kPiece)));
    VORERERO_RETURN_IF_ERROR(ReadFromRange(r, piece));
    VORERERO_RETURN_IF_ERROR(w.Write(piece));
  }
  return {};
}

}  // namespace vorerero::io
