// Decodes a recorded select event stream (a file) and prints its
// throughput: "bytes seconds". s3client/select_bench.py runs it beside
// botocore's event-stream parser over the same file.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "s3client/select_stream.h"

namespace {

namespace io = vorerero::io;

// Reads the file in large pieces, as a reply body would be delivered.
class fileReader final : public io::Reader {
 public:
  explicit fileReader(int fd) : fd_(fd) {}
  vorerero::Result<size_t> Read(std::span<char> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return vorerero::Unexpected(vorerero::errors::New("read failed"));
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

class countingDiscard final : public io::Writer {
 public:
  vorerero::Error Write(std::span<const char> data) override {
    bytes += data.size();
    return {};
  }
  size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STREAM_FILE\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  fileReader body(fd);
  countingDiscard records;
  const auto start = std::chrono::steady_clock::now();
  const vorerero::Error err = s3client::decodeSelectStream(body, {.records = &records});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  if (err) {
    std::fprintf(stderr, "decode: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%zu %.6f\n", records.bytes, took.count());
  return 0;
}
