// Uploads objects with the S3 client's PutObject and FPutObject in every
// mode, reads each back and compares it, and prints one JSON line per case:
// {"case", "ok", "message", "size"}. A last case uploads from a source that
// fails part-way and reports the uploads left behind.
// Usage: s3client_upload_probe <host:port> <access key> <secret key> <bucket> <scratch dir>
// With "bench <file>" instead of the scratch dir it uploads that file once
// with FPutObject and prints {"seconds", "maxrss_kib"}.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/base/digest.h"
#include "s3client/client.h"
#include "s3client/object.h"
#include "s3client/testing/pattern_stream.h"

namespace {

using s3client::Client;
using vorerero::Context;
using vorerero::Error;
namespace io = vorerero::io;

constexpr int64_t kMiB = int64_t{1} << 20;

using s3client::testing::PatternStream;

// Hashes the expected content by generating the pattern again in 4 MiB pieces, so checking a 1 GiB
// object never needs the whole of it in memory.
std::string patternMD5(int64_t n) {
  vorerero::digest::Hasher h(vorerero::digest::Algorithm::kMD5);
  PatternStream src(n);
  std::vector<char> buf(4 * kMiB);
  while (true) {
    auto k = src.Read(buf);
    if (!k || *k == 0) break;
    (void)h.Write(std::span<const char>(buf.data(), *k));
  }
  return h.Sum();
}

// The object read back equals the pattern of n bytes.
Error compare(Client& c, const Context& ctx, const std::string& bucket, const std::string& key, int64_t n) {
  // A failed open or read returns its error from here, so the case that called this reports it as
  // its own message.
  VORERERO_TRY(auto obj, c.GetObject(ctx, bucket, key, {}));
  vorerero::digest::Hasher h(vorerero::digest::Algorithm::kMD5);
  std::vector<char> buf(4 * kMiB);
  int64_t total = 0;
  while (true) {
    VORERERO_TRY(size_t k, obj->Read(buf));
    if (k == 0) break;
    total += static_cast<int64_t>(k);
    (void)h.Write(std::span<const char>(buf.data(), k));
  }
  // The length is compared before the digest, so a truncated or overlong object is reported with
  // both byte counts instead of only as different content.
  if (total != n) return vorerero::errors::Errorf("read back {} bytes, uploaded {}", total, n);
  if (h.Sum() != patternMD5(n)) return vorerero::errors::New("read back other bytes");
  return {};
}

void report(const std::string& name, const Error& err, int64_t size) {
  // An Error converts to true when it holds a failure, hence the negation for "ok" and the empty
  // message on success.
  nlohmann::json line = {{"case", name}, {"ok", !err}, {"message", err ? err.Message() : ""}, {"size", size}};
  std::puts(line.dump().c_str());
  // Flushed per case, so the lines already printed survive a later crash even when stdout is a
  // pipe.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fputs("usage: s3client_upload_probe <host:port> <access key> <secret key> <bucket> <scratch dir>\n", stderr);
    return 2;
  }
  // Path lookup puts the bucket in the URL path, so a bare host:port works without a DNS name for
  // each bucket.
  s3client::Options o{.Creds = s3client::credentials::NewStaticV4(argv[2], argv[3], ""),
                      .Region = "us-east-1",
                      .BucketLookup = s3client::BucketLookupType::BucketLookupPath};
  auto client = Client::New(argv[1], &o);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    return 1;
  }
  Client& c = *client;
  const std::string b = argv[4];
  const std::filesystem::path scratch = argv[5];
  const Context ctx = Context::Background();
  if (argc == 7 && std::string(argv[5]) == "bench") {
    (void)c.MakeBucket(ctx, b, {});
    // The clock starts after the bucket request, so the time covers FPutObject alone.
    const auto start = std::chrono::steady_clock::now();
    auto info = c.FPutObject(ctx, b, "bench", argv[6], {});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The peak resident size is that of the whole process since it started, and Linux gives it in
    // KiB.
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    nlohmann::json line = {{"ok", bool(info)},
                           {"message", info ? "" : info.error().Message()},
                           {"seconds", took.count()},
                           {"maxrss_kib", usage.ru_maxrss}};
    std::puts(line.dump().c_str());
    // In bench mode the exit code follows the upload.
    return info ? 0 : 1;
  }
  report("MakeBucket", c.MakeBucket(ctx, b, {}), 0);

  // Covers an empty object, a single byte, both sides of the 128 MiB boundary, and 1 GiB, which is
  // exactly eight times 128 MiB.
  const int64_t sizes[] = {0, 1, 128 * kMiB - 1, 128 * kMiB, 1024 * kMiB};
  for (int64_t size : sizes) {
    struct mode {
      std::string name;
      // Read only for stream uploads; FPutObject gets a path and no size.
      int64_t declared;  // -1: unknown
      bool file;
      uint64_t threads;
      bool md5;
    };
    // Built anew for each size because the declared length follows it. The "unknown" mode declares
    // -1 while its source still yields size bytes, so the size reported back must come from what
    // was really read.
    const mode modes[] = {{"stream", size, false, 0, false},
                          {"unknown", -1, false, 0, false},
                          {"file-1", size, true, 1, false},
                          {"file-8", size, true, 8, false},
                          {"md5", size, false, 0, true}};
    std::filesystem::path path = scratch / ("upload-" + std::to_string(size));
    {
      // The inner scope closes the file, and so writes out its buffered tail, before FPutObject
      // opens it by path. Both file modes share this one file, which is removed after the last
      // mode.
      std::ofstream out(path, std::ios::binary);
      PatternStream src(size);
      std::vector<char> buf(4 * kMiB);
      while (true) {
        auto k = src.Read(buf);
        if (!k || *k == 0) break;
        out.write(buf.data(), static_cast<std::streamsize>(*k));
      }
    }
    for (const auto& m : modes) {
      // Serves as object key and case name alike: "file-8" at 128 MiB gives "file-8-134217728".
      const std::string key = m.name + "-" + std::to_string(size);
      s3client::PutObjectOptions opts{.NumThreads = m.threads, .SendContentMd5 = m.md5};
      vorerero::Result<s3client::UploadInfo> info;
      if (m.file) {
        info = c.FPutObject(ctx, b, key, path.string(), opts);
      } else {
        // Reading uses the stream up, so every upload gets a new one.
        PatternStream src(size);
        info = c.PutObject(ctx, b, key, src, m.declared, opts);
      }
      Error err = info ? Error() : info.error();
      // Each check runs only if the ones before it passed, so the message names the first thing
      // that went wrong.
      if (!err && info->Size != size) err = vorerero::errors::Errorf("reported size {}", info->Size);
      if (!err) err = compare(c, ctx, b, key, size);
      report(key, err, size);
      (void)c.RemoveObject(ctx, b, key, {});
    }
    std::filesystem::remove(path);
  }

  // A source that fails inside part 2 leaves no upload behind.
  PatternStream failing(300 * kMiB, 200 * kMiB);
  // The source breaks at 200 MiB of the 300 MiB declared.
  auto failed = c.PutObject(ctx, b, "failing", failing, 300 * kMiB, {});
  // The result is inverted here: an upload that succeeds is the failure.
  report("failing source refused", failed ? vorerero::errors::New("upload succeeded") : Error(), 300 * kMiB);
  // A listing that fails proves nothing, so it fails the case.
  int left = 0;
  Error listed;
  auto uploads = c.ListIncompleteUploads(ctx, b, "failing", true);
  // Ends when the channel has no more entries or at the first entry carrying an error; only
  // entries without one are counted.
  while (!listed) {
    auto u = uploads->Recv();
    if (!u) break;
    if (u->Err) listed = u->Err;
    if (!u->Err) ++left;
  }
  // A listing error takes precedence over the count, which would be incomplete.
  if (!listed && left != 0) listed = vorerero::errors::Errorf("{} uploads left", left);
  report("no upload left", listed, 0);
  // Zero means only that the run reached its end; failed cases show solely in the "ok" fields.
  return 0;
}
