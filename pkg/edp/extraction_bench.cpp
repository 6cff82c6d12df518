// The cost of streaming an object to the extraction server: a 200 MiB file
// through an evaluation under a metadata-only policy (so "/meta" runs; no
// text is taken above 128,000,000 bytes), beside `curl -T` of the same file
// to the same server, in one run. Prints each throughput, their ratio and
// the evaluation's resident-memory growth.
//
//   build/pkg/edp/edp_extraction_bench [MiB]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pkg/edp/evaluator.h"
#include "pkg/edp/testing/fake_tika.h"

namespace {

using namespace vorerero;

// Owns one descriptor, opened on construction and closed on destruction. Read makes a single
// read(2) call, so it may return fewer bytes than buf holds, and it returns 0 at the end of the
// file.
class fileReader final : public io::Reader {
 public:
  explicit fileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~fileReader() override { ::close(fd_); }
  Result<size_t> Read(std::span<char> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return Unexpected(errors::New("read failed"));
    return size_t(n);
  }

 private:
  int fd_;
};

// Finds the first line that starts with field and returns the number after it; atol skips the
// blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120. The result is 0 when no line
// matches.
long statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atol(argv[1]) : 200;
  // Shifting by 20 turns MiB into bytes: 200 becomes 209,715,200.
  const int64_t size = mib << 20;
  char path[] = "/tmp/edp-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  {
    std::string block(1 << 20, 'a');
    block.replace(0, 9, "%PDF-1.7\n");
    for (int64_t i = 0; i < mib; ++i) {
      if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) return 1;
      // Only the first block carries the PDF signature. Both replacements swap nine bytes for
      // nine, so the block stays at exactly 1 MiB.
      block.replace(0, 9, "aaaaaaaaa");
    }
    ::close(fd);
  }
  edp::testing::FakeTika tika;
  auto policy = edp::ParsePolicy(
      R"({"id":"p","conditions":[{"filetype-filter":{"filetype":"Any"},)"
      R"("metadata-filter":[{"label":"Content-Type","value":["application/pdf"]}]}],"actions":[{"action":"encrypt"}]})");
  if (!policy) return 1;
  edp::TikaClient client(tika.URL());
  // The stream is a temporary, flushed and closed at the end of this statement, so the write has
  // reached the kernel before VmRSS is read.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
  const long before = statusKiB("VmRSS:");
  double evalSeconds = 0, curlSeconds = 0;
  bool encrypted = false;
  {
    fileReader in(path);
    const auto start = std::chrono::steady_clock::now();
    auto e = edp::evaluatePolicies(Context::Background(), {*policy}, {.Bucket = "b", .Object = "x.pdf", .Size = size},
                                   in, client);
    evalSeconds = seconds(start);
    if (!e) {
      std::fprintf(stderr, "evaluation failed: %s\n", e.error().Message().c_str());
      return 1;
    }
    encrypted = e->Encrypt;
  }
  // Read straight after the evaluation, before the curl run can add to this process's peak.
  const long peak = statusKiB("VmHWM:");
  {
    // Proxies set in the environment are bypassed, so curl talks to the server directly.
    const std::string cmd = "curl -sS -o /dev/null --noproxy '*' -T " + std::string(path) + " " + tika.URL() + "/meta";
    const auto start = std::chrono::steady_clock::now();
    // The time taken here includes starting the shell and curl.
    if (std::system(cmd.c_str()) != 0) return 1;
    curlSeconds = seconds(start);
  }
  ::unlink(path);
  const double mb = double(size) / (1 << 20);
  std::printf("object %lld MiB, policy matched: %s\n", static_cast<long long>(mib), encrypted ? "yes" : "no");
  std::printf("evaluation (/meta, chunked): %.1f MiB/s\n", mb / evalSeconds);
  std::printf("curl -T (/meta):             %.1f MiB/s\n", mb / curlSeconds);
  // Both runs move the same bytes, so the ratio of throughputs is the inverse ratio of times: 2.0
  // s for curl against 2.5 s for the evaluation prints 0.80.
  std::printf("ratio evaluation / curl:     %.2f\n", curlSeconds / evalSeconds);
  std::printf("resident memory: %ld KiB before, peak %ld KiB (growth %ld KiB)\n", before, peak, peak - before);
  return 0;
}
