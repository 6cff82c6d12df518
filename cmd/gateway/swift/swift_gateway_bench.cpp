// PUT and GET throughput of 1 MiB and 256 MiB objects through the Swift
// gateway, beside python3-swiftclient's `swift` command uploading and
// downloading the same sizes to and from the same cluster in the same run.
// Prints MiB/s and the ratio gateway / swift command. Not a test: run by
// hand.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cmd/gateway/swift/swift_gateway.h"
#include "cmd/gateway/swift/testing/swift_cluster.h"
#include "cmd/gateway/testing/upload_data.h"
#include "cmd/get_object_reader.h"
#include "s3client/transport.h"

using namespace vorerero;
using namespace vorerero::cmd::swift;
namespace swt = vorerero::cmd::swift::testing;

namespace {

// Times the same object sizes through an in-process gateway layer and through the swift command,
// both against one cluster started here. For each size the gateway writes and then reads back its
// objects, after which the command does the same with a file holding that many bytes. The reads
// depend on the writes before them, since both use the names o0 to o(n-1). Elapsed wall time
// becomes throughput and a ratio, and a failed transfer ends the run with status 1.
double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Seconds the swift command takes to run args n times.
double swiftCommand(const swt::SwiftCluster& c, const std::string& args, int n) {
  const std::string base = "swift -q -A " + c.AuthV1() + " -U " + swt::kV1User + " -K " + swt::kV1Key + " ";
  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    std::string cmd = base + args;
    // Replaces each {i} with the run index, so o{i} becomes o3 when i is 3. The loop ends because
    // digits never form a new {i}.
    for (size_t at; (at = cmd.find("{i}")) != std::string::npos;) cmd.replace(at, 3, std::to_string(i));
    // A measured time cannot be negative, so -1 marks failure for the caller's check.
    if (std::system(cmd.c_str()) != 0) return -1;
  }
  return seconds(t);
}

}  // namespace

int main() {
  swt::SwiftCluster cluster;
  if (std::string err = cluster.Start(); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  conf::Backend b;
  b.ID = UUID::NewRandom();
  b.Name = "bench";
  b.Endpoint = cluster.AuthV1();
  b.Protocol = "swiftV1";
  SwiftOptions o;
  o.Credentials.AccessKey = swt::kV1User;
  o.Credentials.SecretKey = swt::kV1Key;
  GatewayServices services;
  auto transport = std::shared_ptr<s3client::http::RoundTripper>(s3client::NewCurlTransport({}));
  services.newTransport = [transport](const std::string&) { return transport; };
  auto ctx = Context::Background();
  auto layer = NewObjectLayer(ctx, b, "", o, false, services);
  if (!layer) return 1;
  if (Error err = (*layer)->MakeBucketWithLocation(ctx, "gw-bench", ""); err) return 1;
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/vorerero-swift-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::pair<int64_t, int> runs[] = {{int64_t{1} << 20, 50}, {int64_t{256} << 20, 2}};
  std::printf("%-8s %12s %12s %12s %12s %8s %8s\n", "size", "gw PUT MiB/s", "swift PUT", "gw GET MiB/s", "swift GET",
              "PUT x", "GET x");
  for (auto [size, n] : runs) {
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      auto u = cmd::gateway::testing::NewUpload(size, static_cast<uint8_t>(i), size);
      // The 256 MiB round overwrites o0 and o1 from the 1 MiB round before reading them.
      if (!(*layer)->PutObject(ctx, "gw-bench", "o" + std::to_string(i), *u.reader, {})) return 1;
    }
    const double put = seconds(t);
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = (*layer)->GetObjectNInfo(ctx, "gw-bench", "o" + std::to_string(i), nullptr, {}, cmd::noLock, {});
      if (!r) return 1;
      io::DiscardWriter sink;
      // Draining the body makes the timing cover the whole transfer.
      if (!io::Copy(sink, **r)) return 1;
    }
    const double get = seconds(t);
    // The same bytes from a file for the swift command.
    const std::string file = std::string(dir) + "/data";
    {
      // The enclosing block closes the stream, flushing the data before the command reads the
      // file. Opening it again truncates the previous size.
      std::ofstream out(file, std::ios::binary);
      cmd::gateway::testing::PatternReader r(size, 1);
      std::string buf(1 << 20, '\0');
      for (;;) {
        auto got = r.Read(std::span<char>(buf.data(), buf.size()));
        if (!got || *got == 0) break;
        out.write(buf.data(), static_cast<std::streamsize>(*got));
      }
    }
    // The segment size is 5 GiB, above both sizes, so each file goes up unsegmented.
    const double cliPut = swiftCommand(
        cluster, "upload --object-name o{i} --segment-size 5368709120 cli-bench " + file + " >/dev/null", n);
    const double cliGet = swiftCommand(cluster, "download cli-bench o{i} -o /dev/null >/dev/null", n);
    if (cliPut < 0 || cliGet < 0) return 1;
    const double mib = static_cast<double>(size) * n / (1 << 20);
    // Dividing command time by gateway time gives the throughput ratio, so above 1 the gateway is
    // faster: 50 MiB in 2 s against 5 s prints 25.0, 10.0 and 2.50.
    std::printf("%-8s %12.1f %12.1f %12.1f %12.1f %8.2f %8.2f\n", size == (1 << 20) ? "1MiB" : "256MiB", mib / put,
                mib / cliPut, mib / get, mib / cliGet, cliPut / put, cliGet / get);
  }
  std::string rm = std::string("rm -rf ") + dir;
  (void)std::system(rm.c_str());
  return 0;
}
