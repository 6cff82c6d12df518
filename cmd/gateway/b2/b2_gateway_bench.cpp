// Upload throughput of a 1 GiB object through the B2 gateway (SHA-1
// computed while the body streams, appended at its end) beside `curl -T`
// of the same file to an upload URL of the same fake B2 in the same run
// (curl sends the SHA-1 in a header, computed before the clock starts).
// Prints MiB/s and the ratio gateway / curl. Not a test: run by hand.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/gateway/b2/b2_objects.h"
#include "cmd/gateway/b2/testing/fake_b2.h"
#include "cmd/gateway/testing/upload_data.h"
#include "cmd/put_obj_reader.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/hash/reader.h"
#include "s3client/transport.h"

using namespace vorerero;
using namespace vorerero::cmd::b2;
namespace b2t = vorerero::cmd::b2::testing;

namespace {

// 2^30 bytes, or 1024 MiB in the rates printed at the end. The same constant sizes the generated
// file and the reader given to the gateway, so the two must change together.
constexpr int64_t kSize = int64_t{1} << 30;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Owns its descriptor. A failed open leaves fd_ at -1, which shows up as an error from the first
// Read and not from the constructor.
class FileReader final : public io::Reader {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~FileReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(std::span<char> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return Unexpected(errors::New("read failed"));
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// Returns what the shell command writes to stdout. The exit status is dropped and a failed popen
// gives an empty string, so callers judge success by the text alone.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

}  // namespace

int main() {
  b2t::FakeB2Server fake;
  if (std::string err = fake.Start(); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  auto ctx = Context::Background();
  auto layer = NewObjectLayer(ctx, "bench", fake.Endpoint(), b2t::FakeB2Server::Credentials(),
                              s3client::NewCurlTransport(s3client::TransportOptions{}));
  if (!layer) return 1;
  // Borrowed from layer, which must outlive it. The concrete type gives access to client() and
  // bucket(), which the curl half needs.
  auto* gw = dynamic_cast<b2Objects*>(layer->get());
  if (Error err = gw->MakeBucketWithLocation(ctx, "gw-bench", ""); err) return 1;

  char path[] = "/tmp/b2-bench-XXXXXX";
  // mkstemp replaces the X's in path with a unique name and creates the file. Only the name is
  // used later, so the descriptor is closed at once.
  const int fd = ::mkstemp(path);
  if (fd < 0) return 1;
  ::close(fd);
  {
    cmd::gateway::testing::PatternReader src(kSize, 7);
    FILE* f = std::fopen(path, "wb");
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto n = src.Read(buf);
      if (!n || *n == 0) break;
      std::fwrite(buf.data(), 1, *n, f);
    }
    std::fclose(f);
  }
  digest::Hasher sha1(digest::Algorithm::kSHA1);
  {
    // This pass reads the whole file before either clock starts, so neither timed upload is the
    // first to read it.
    FileReader r(path);
    if (!io::Copy(sha1, r)) return 1;
  }
  const std::string sha1Hex = encoding::HexEncode(sha1.Sum());

  auto t = std::chrono::steady_clock::now();
  {
    FileReader r(path);
    auto hr = hash::Reader::New(r, kSize, "", "", kSize);
    if (!hr) return 1;
    cmd::PutObjReader data = cmd::NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)), nullptr, "");
    auto oi = gw->PutObject(ctx, "gw-bench", "gateway-1g", data, {});
    if (!oi) {
      std::fprintf(stderr, "%s\n", oi.error().Message().c_str());
      return 1;
    }
  }
  const double gwSeconds = seconds(t);

  // A snapshot of the gateway's own authorisation, so curl asks for its upload URL with the same
  // token and API URL.
  auto state = gw->client().State();
  auto b = gw->bucket(ctx, "gw-bench");
  if (!b) return 1;
  const std::string urlReply = run("curl -s -X POST -H 'Authorization: " + state->Token + "' -d '{\"bucketId\":\"" +
                                   b->ID + "\"}' " + state->APIURL + "/b2api/v2/b2_get_upload_url");
  // With exceptions off, a reply that is not JSON, including an empty one, becomes a discarded
  // value instead of throwing.
  nlohmann::json u = nlohmann::json::parse(urlReply, nullptr, false);
  if (u.is_discarded()) return 1;
  t = std::chrono::steady_clock::now();
  // -T alone would send a PUT; -X POST makes it the POST that an upload URL takes. The time
  // includes starting the shell and curl.
  const std::string reply =
      run("curl -s -T " + std::string(path) + " -H 'Authorization: " + u.value("authorizationToken", "") +
          "' -H 'X-Bz-File-Name: curl-1g' -H 'Content-Type: b2/x-auto' -H 'X-Bz-Content-Sha1: " + sha1Hex +
          "' -X POST " + u.value("uploadUrl", ""));
  const double curlSeconds = seconds(t);
  ::unlink(path);
  // The reply for a stored file repeats its name, so this stands in for the exit status that run
  // drops.
  if (reply.find("curl-1g") == std::string::npos) {
    std::fprintf(stderr, "curl upload failed: %s\n", reply.c_str());
    return 1;
  }
  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("%-6s %14s %14s %8s\n", "size", "gw PUT MiB/s", "curl -T MiB/s", "gw/curl");
  // The size cancels out of the ratio of the rates, leaving curl's time over the gateway's. With 2
  // s for the gateway and 1 s for curl, the row shows 512.0, 1024.0 and 0.50.
  std::printf("%-6s %14.1f %14.1f %8.2f\n", "1GiB", mib / gwSeconds, mib / curlSeconds, curlSeconds / gwSeconds);
  return 0;
}
