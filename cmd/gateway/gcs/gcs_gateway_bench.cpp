// PUT and GET throughput of 256 MiB objects through the Cloud Storage
// gateway, beside curl's media upload and download of the same bytes to and
// from the same fake of the service in the same run. Prints MiB/s and the
// ratio gateway / curl. Not a test: run by hand.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "cmd/gateway/gcs/testing/fake_gcs.h"
#include "cmd/gateway/testing/upload_data.h"
#include "cmd/get_object_reader.h"
#include "s3client/transport.h"

using namespace vorerero;
using namespace vorerero::cmd::gcs;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Seconds curl takes for the command's n rounds.
double curlRounds(const std::string& command, int n) {
  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    // The shell call blocks until curl exits, so process start-up counts in the time. With -f an
    // HTTP error status also makes curl exit non-zero, and the -1 returned here can't be mistaken
    // for a duration.
    if (std::system(command.c_str()) != 0) return -1;
  }
  return seconds(t);
}

}  // namespace

int main() {
  cmd::gcs::testing::FakeGCS fake;
  if (std::string err = fake.Start(); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  auto gw = fake.NewGateway();
  auto ctx = Context::Background();
  // The bucket must exist before either side is timed: the gateway and curl both write into it.
  if (!gw || gw->MakeBucketWithLocation(ctx, "gw-bench", "")) return 1;
  auto key = ParseServiceAccountKey(fake.KeyFile());
  if (!key) return 1;
  TokenSource tokens(*key, std::string(kFullControlScope), s3client::DefaultTransport(false));
  auto token = tokens.Token(ctx);
  if (!token) return 1;

  constexpr int64_t kSize = int64_t{256} << 20;
  constexpr int kRounds = 2;
  // The process id keeps runs going on at the same time from sharing a file.
  const std::string file = "/tmp/vorerero-gcs-bench-" + std::to_string(::getpid());
  {
    // Size and seed match the NewUpload call below, so curl sends the same bytes as the gateway.
    // The enclosing block closes the stream, which flushes the file before curl reads it.
    cmd::gateway::testing::PatternReader r(kSize, 7);
    std::ofstream out(file, std::ios::binary);
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto n = r.Read(buf);
      if (!n || *n == 0) break;
      out.write(buf.data(), static_cast<std::streamsize>(*n));
    }
  }

  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // Each round needs a fresh reader, since a PUT consumes it; building it falls inside the timed
    // span.
    auto u = cmd::gateway::testing::NewUpload(kSize, 7, kSize);
    if (!gw->PutObject(ctx, "gw-bench", "o", *u.reader, {})) return 1;
  }
  const double put = seconds(t);
  t = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto r = gw->GetObjectNInfo(ctx, "gw-bench", "o", nullptr, {}, cmd::noLock, {});
    if (!r) return 1;
    io::DiscardWriter sink;
    if (!io::Copy(sink, **r)) return 1;
  }
  const double get = seconds(t);

  const std::string auth = " -H 'Authorization: Bearer " + *token + "' ";
  // This stores object c, which the download below reads, so the upload has to run first. The
  // quotes around the URL keep the shell from taking & as an operator.
  const double curlPut = curlRounds("curl -sf -o /dev/null -X POST" + auth + "--data-binary @" + file + " '" +
                                        fake.Endpoint() + "/upload/storage/v1/b/gw-bench/o?uploadType=media&name=c'",
                                    kRounds);
  const double curlGet = curlRounds(
      "curl -sf -o /dev/null" + auth + "'" + fake.Endpoint() + "/storage/v1/b/gw-bench/o/c?alt=media'", kRounds);
  ::unlink(file.c_str());
  // Tested after the unlink, so a failed curl run still removes the file.
  if (curlPut < 0 || curlGet < 0) return 1;
  // Both rounds count: 2 x 256 = 512 MiB, so 4 seconds gives 128 MiB/s.
  const double mib = static_cast<double>(kSize) * kRounds / (1 << 20);
  std::printf("%-8s %12s %12s %12s %12s %8s %8s\n", "size", "gw PUT MiB/s", "curl PUT", "gw GET MiB/s", "curl GET",
              "PUT x", "GET x");
  // Both sides move equal bytes, so curl's time over the gateway's is the throughput ratio: 4 s
  // against 5 s prints 0.80, and above 1 the gateway is faster.
  std::printf("%-8s %12.1f %12.1f %12.1f %12.1f %8.2f %8.2f\n", "256MiB", mib / put, mib / curlPut, mib / get,
              mib / curlGet, curlPut / put, curlGet / get);
  return 0;
}
