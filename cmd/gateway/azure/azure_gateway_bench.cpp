// PUT and GET throughput of 1 MiB and 256 MiB objects through the Azure
// gateway, beside Debian's Azure SDK for Python moving the same sizes to
// and from the same Azurite in the same run. Prints MiB/s and the ratio
// gateway / SDK. Not a test: run by hand.
#include <chrono>
#include <cstdio>
#include <string>

#include "cmd/gateway/azure/testing/azurite_suite.h"
#include "cmd/gateway/testing/upload_data.h"
#include "cmd/get_object_reader.h"
#include "s3client/transport.h"

using namespace vorerero;
using namespace vorerero::cmd::azure;
namespace azt = vorerero::cmd::azure::testing;

namespace {

// Reads the steady clock, which wall-clock adjustments cannot move, and keeps fractions of a
// second.
double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// "put_s get_s" of the SDK for n rounds of size bytes.
std::string pythonRun(const azt::AzuriteServer& server, int64_t size, int n) {
  const std::string conn = server.ConnectionString();
  // Imports, container creation and the random data come before the first clock reading, so they
  // are not timed. A failed create_container is ignored because the second size runs against a
  // container that is already there. The last line prints the PUT seconds, then the GET seconds,
  // the order main scans them in.
  const std::string script =
      "import sys, time, os\nfrom azure.storage.blob import BlobServiceClient\n"
      "svc = BlobServiceClient.from_connection_string(sys.argv[1])\n"
      "c = svc.get_container_client('sdk-bench')\n"
      "try:\n  c.create_container()\nexcept Exception:\n  pass\n"
      "size, n = int(sys.argv[2]), int(sys.argv[3])\ndata = os.urandom(size)\n"
      "t = time.monotonic()\n"
      "for i in range(n):\n  c.get_blob_client('o%d' % i).upload_blob(data, overwrite=True, max_concurrency=1)\n"
      "put = time.monotonic() - t\nt = time.monotonic()\n"
      "for i in range(n):\n  c.get_blob_client('o%d' % i).download_blob(max_concurrency=1).readall()\n"
      "print(put, time.monotonic() - t)\n";
  // The shell expands the script from the environment inside double quotes, so the script's own
  // quotes and newlines need no escaping. The variable has to be set before popen, since the child
  // inherits the environment as it is then.
  const std::string cmd =
      "/usr/bin/python3 -c \"$VORERERO_BENCH_SCRIPT\" '" + conn + "' " + std::to_string(size) + " " + std::to_string(n);
  ::setenv("VORERERO_BENCH_SCRIPT", script.c_str(), 1);
  std::string out;
  // Only standard output is captured. If popen fails, the result stays empty and main stops at its
  // sscanf check.
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

}  // namespace

int main() {
  azt::AzuriteServer server;
  if (std::string err = server.Start(); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  auth::Credentials creds;
  creds.AccessKey = azt::kAccount;
  creds.SecretKey = std::string(kEmulatorAccountKey);
  auto layer = NewObjectLayer("bench", server.Endpoint(), "", creds, false,
                              s3client::NewCurlTransport(s3client::TransportOptions{}));
  if (!layer) return 1;
  auto ctx = Context::Background();
  if (Error err = (*layer)->MakeBucketWithLocation(ctx, "gw-bench", ""); err) return 1;
  // 50 rounds of 1 MiB move 50 MiB, and 2 rounds of 256 MiB move 512 MiB. The small size lies
  // below kSinglePutLimit and goes in one request; the large one is sent as blocks of 100, 100 and
  // 56 MiB.
  const std::pair<int64_t, int> runs[] = {{int64_t{1} << 20, 50}, {int64_t{256} << 20, 2}};
  std::printf("%-8s %12s %12s %12s %12s %8s %8s\n", "size", "gw PUT MiB/s", "sdk PUT", "gw GET MiB/s", "sdk GET",
              "PUT x", "GET x");
  for (auto [size, n] : runs) {
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      auto u = cmd::gateway::testing::NewUpload(size, static_cast<uint8_t>(i), size);
      if (!(*layer)->PutObject(ctx, "gw-bench", "o" + std::to_string(i), *u.reader, {})) return 1;
    }
    const double put = seconds(t);
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = (*layer)->GetObjectNInfo(ctx, "gw-bench", "o" + std::to_string(i), nullptr, {}, cmd::noLock, {});
      if (!r) return 1;
      // GetObjectNInfo returns a reader that still streams the body, so the body must be drained
      // for the transfer to be timed.
      io::DiscardWriter sink;
      if (!io::Copy(sink, **r)) return 1;
    }
    const double get = seconds(t);
    double sdkPut = 0, sdkGet = 0;
    if (std::sscanf(pythonRun(server, size, n).c_str(), "%lf %lf", &sdkPut, &sdkGet) != 2) return 1;
    // Rates divide the MiB of all rounds by the seconds. The last two columns divide SDK seconds
    // by gateway seconds, which equals the ratio of the rates: 1.0 s for the SDK against 0.5 s for
    // the gateway prints 2.00, the gateway being twice as fast.
    const double mib = static_cast<double>(size) * n / (1 << 20);
    std::printf("%-8s %12.1f %12.1f %12.1f %12.1f %8.2f %8.2f\n", size == (1 << 20) ? "1MiB" : "256MiB", mib / put,
                mib / sdkPut, mib / get, mib / sdkGet, sdkPut / put, sdkGet / get);
  }
  return 0;
}
