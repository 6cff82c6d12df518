/*
 * Streams a zip through libarchive into a nameless temporary file and hands that file out as a
 * range. Create opens the file and the archive, Add writes one entry from a reader, and Finish
 * closes the archive, after which written_ is its full length. libarchive sends its output to
 * writeOut, which counts the bytes and refuses a block that would pass maxBytes_. failure then
 * turns libarchive's state into an error, with errZipTooLarge for that refusal.
 */
#include "cmd/bridge/webio/zip_file.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vorerero::bridge::webio {

namespace {

constexpr size_t kCopyBufferSize = size_t{1} << 20;

Error sysError(const char* what) { return errors::Errorf("zip: {}: {}", what, std::strerror(errno)); }

// A file of dir without a name: O_TMPFILE where the file system has it,
// else a named file unlinked at once.
Result<int> anonymousFile(const std::string& dir) {
  // Any failure here, not just a missing O_TMPFILE, falls through to the named file, whose own
  // error is the one reported.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = dir + "/vorerero-zip-XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Unexpected(sysError("temporary file"));
  ::unlink(name.data());
  return fd;
}

struct entryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

const Error errZipTooLarge = errors::New("The zip archive exceeds the largest size this server builds");

Result<std::unique_ptr<zipFile>> zipFile::Create(const std::string& dir, int64_t maxBytes) {
  VORERERO_TRY(int fd, anonymousFile(dir));
  // The object owns fd from here on, so the error returns below close it.
  std::unique_ptr<zipFile> z(new zipFile(fd, maxBytes));
  if (!z->archive_) return Unexpected(errors::New("zip: out of memory"));
  // Block size 0 turns off libarchive's output blocking. writeOut gets the object's address, which
  // holds because the object is on the heap and cannot be copied.
  if (archive_write_set_format_zip(z->archive_) != ARCHIVE_OK ||
      archive_write_set_options(z->archive_, "zip:compression=deflate,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(z->archive_, 0) != ARCHIVE_OK ||
      archive_write_open2(z->archive_, z.get(), nullptr, &zipFile::writeOut, nullptr, nullptr) != ARCHIVE_OK) {
    return Unexpected(z->failure("open"));
  }
  return z;
}

zipFile::zipFile(int fd, int64_t maxBytes) : fd_(fd), maxBytes_(maxBytes), archive_(archive_write_new()) {}

zipFile::~zipFile() {
  // Closing can still call writeOut, so the archive goes before the descriptor.
  if (archive_) archive_write_free(archive_);  // closes it first when open
  ::close(fd_);
}

la_ssize_t zipFile::writeOut(struct archive* a, void* self, const void* buf, size_t n) {
  auto* z = static_cast<zipFile*>(self);
  // Checked before writing, so the file never passes the limit: at 49,990 of 50,000 bytes a block
  // of 10 is written and one of 20 is refused.
  if (z->written_ + static_cast<int64_t>(n) > z->maxBytes_) {
    z->tooLarge_ = true;
    archive_set_error(a, EFBIG, "archive too large");
    return -1;
  }
  const char* p = static_cast<const char*>(buf);
  size_t left = n;
  while (left > 0) {
    ssize_t w = ::write(z->fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      archive_set_error(a, errno, "%s", std::strerror(errno));
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  z->written_ += static_cast<int64_t>(n);
  return static_cast<la_ssize_t>(n);
}

Error zipFile::failure(const char* what) {
  if (tooLarge_) return errZipTooLarge;
  const char* msg = archive_ ? archive_error_string(archive_) : nullptr;
  return errors::Errorf("zip: {}: {}", what, msg ? msg : "failed");
}

Error zipFile::Add(const std::string& name, std::chrono::system_clock::time_point modTime, int64_t size,
                   io::Reader& data) {
  const bool folder = name.ends_with('/');
  std::unique_ptr<struct archive_entry, entryDeleter> e(archive_entry_new());
  if (!e) return errors::New("zip: out of memory");
  archive_entry_set_pathname_utf8(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), folder ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e.get(), folder ? 0755 : 0644);
  archive_entry_set_size(e.get(), folder ? 0 : size);
  const auto since = modTime.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  archive_entry_set_mtime(
      e.get(), secs.count(),
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()));
  if (archive_write_header(archive_, e.get()) != ARCHIVE_OK) return failure("entry");
  if (folder) return {};
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  int64_t copied = 0;
  for (;;) {
    VORERERO_TRY(size_t n, data.Read(std::span<char>(buf.get(), kCopyBufferSize)));
    if (n == 0) break;
    // libarchive takes no more than the declared size, so data that runs longer gives a short
    // count and fails here.
    if (archive_write_data(archive_, buf.get(), n) != static_cast<la_ssize_t>(n)) return failure("write");
    copied += static_cast<int64_t>(n);
  }
  if (copied != size) return errors::Errorf("zip: {}: read {} of {} bytes", name, copied, size);
  if (archive_write_finish_entry(archive_) != ARCHIVE_OK) return failure("entry");
  return {};
}

Result<io::FileRange> zipFile::Finish() {
  // Closing writes the central directory through writeOut, so the size limit can still be hit
  // here, and written_ is final only afterwards.
  if (archive_write_close(archive_) != ARCHIVE_OK) return Unexpected(failure("close"));
  return io::FileRange{.Fd = fd_, .Offset = 0, .Length = written_};
}

}  // namespace vorerero::bridge::webio
