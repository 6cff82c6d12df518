/*
 * Loads and saves a JSON record through the SeekableFile interface, which FDFile implements with
 * positioned system calls that do not use the descriptor's file offset. jsonLoad gathers the whole
 * file before it parses; jsonSave encodes the whole record before it touches the file, then
 * allocates, writes, truncates and syncs in that order. The first failing step ends either one.
 */
#include "cmd/fs/json_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace vorerero::cmd {

namespace {

Error errnoError(std::string_view op, int e) { return errors::Errorf("{}: {}", op, std::strerror(e)); }

}  // namespace

Result<int64_t> FDFile::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Unexpected(errnoError("fstat", errno));
  return static_cast<int64_t>(st.st_size);
}

Error FDFile::Allocate(int64_t size) {
  // fallocate rejects a length of zero or less with EINVAL.
  if (size <= 0) return {};
  // mode 0 keeps the content; file systems without preallocation leave the
  // space to the write itself.
  if (::fallocate(fd_, 0, 0, size) == 0 || errno == EOPNOTSUPP) return {};
  return errnoError("fallocate", errno);
}

// A signal that interrupts the read leads to another try; a count below buf.size() is returned as
// it is, so callers must loop.
Result<size_t> FDFile::ReadAt(std::span<char> buf, int64_t off) {
  while (true) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Unexpected(errnoError("read", errno));
  }
}

Error FDFile::WriteAt(std::span<const char> data, int64_t off) {
  // pwrite may take only part of the data: if 4 of 10 bytes go out, the next round writes the
  // other 6 at off + 4.
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", errno);
    }
    data = data.subspan(static_cast<size_t>(n));
    off += n;
  }
  return {};
}

Error FDFile::Truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return errnoError("truncate", errno);
  return {};
}

Error FDFile::Sync() {
  if (::fdatasync(fd_) != 0) return errnoError("sync", errno);
  return {};
}

Error jsonLoad(SeekableFile& f, nlohmann::json& record) {
  std::string data;
  char buf[64 * 1024];
  // A file of 100000 bytes is read as 65536, then 34464, then 0, which ends the loop.
  for (int64_t off = 0;;) {
    VORERERO_TRY(auto n, f.ReadAt(buf, off));
    if (n == 0) break;
    data.append(buf, n);
    off += static_cast<int64_t>(n);
  }
  std::istringstream in(data);
  nlohmann::json value;
  try {
    in >> value;  // one value; what follows it is not looked at
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("json: {}", e.what());
  }
  record = std::move(value);
  return {};
}

Error jsonSave(SeekableFile& f, const nlohmann::json& record) {
  std::string data;
  try {
    // dump throws on strings that are not valid UTF-8.
    data = record.dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("json: {}", e.what());
  }
  const auto size = static_cast<int64_t>(data.size());
  // A record longer than the file makes this extend the file with zero bytes, which lie after the
  // old value.
  if (Error err = f.Allocate(size)) return err;
  if (Error err = f.WriteAt(data, 0)) return err;
  if (Error err = f.Truncate(size)) return err;
  return f.Sync();
}

}  // namespace vorerero::cmd
