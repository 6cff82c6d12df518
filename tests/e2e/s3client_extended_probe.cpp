// The S3 client's server-side copies, compositions and downloads to a file
// against the real binary, each result read back and compared; prints one
// JSON line per case: {"case", "ok", "message"}.
// Usage: s3client_extended_probe run <host:port> <access key> <secret key> <bucket> <scratch dir>
// With "presign <host:port> <key> <secret> <bucket> v2|v4 <seconds>" it
// stores the object "presigned" and prints {"get", "head", "put", "body"}:
// URLs valid for that many seconds, for curl.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "s3client/client.h"
#include "s3client/copy_options.h"
#include "s3client/error_response.h"
#include "s3client/object.h"
#include "s3client/part_file.h"
#include "s3client/transport.h"

namespace {

using s3client::Client;
using s3client::CopyDestOptions;
using s3client::CopySrcOptions;
using vorerero::Context;
using vorerero::Error;
namespace errors = vorerero::errors;
namespace fs = std::filesystem;
namespace io = vorerero::io;

constexpr int64_t kMiB = int64_t{1} << 20;

std::string pattern(int64_t n, int seed) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i)
    s[static_cast<size_t>(i)] = static_cast<char>((i * 13 + i / 4093 + int64_t{seed} * 7) & 0xff);
  return s;
}

void report(const std::string& name, const Error& err) {
  nlohmann::json line = {{"case", name}, {"ok", !err}, {"message", err ? err.Message() : ""}};
  std::puts(line.dump().c_str());
  std::fflush(stdout);
}

Error put(Client& c, const Context& ctx, const std::string& b, const std::string& key, const std::string& data,
          const s3client::PutObjectOptions& opts = {}) {
  io::StringReader r(data);
  auto info = c.PutObject(ctx, b, key, r, static_cast<int64_t>(data.size()), opts);
  return info ? Error() : info.error();
}

Error readBack(Client& c, const Context& ctx, const std::string& b, const std::string& key, const std::string& want) {
  VORERERO_TRY(auto obj, c.GetObject(ctx, b, key, {}));
  VORERERO_TRY(std::string got, io::ReadAll(*obj));
  if (got.size() != want.size()) return errors::Errorf("{}: read back {} bytes, want {}", key, got.size(), want.size());
  if (got != want) return errors::Errorf("{}: read back other bytes", key);
  return {};
}

// A refusal with this status is the expected outcome.
Error refusedWith(const Error& err, int status) {
  if (!err) return errors::Errorf("succeeded, want a {} refusal", status);
  const s3client::ErrorResponse e = s3client::ToErrorResponse(err);
  if (e.StatusCode != status)
    return errors::Errorf("refused with {} ({}), want {}", e.StatusCode, err.Message(), status);
  return {};
}

// Incomplete uploads for key; a listing that fails proves nothing and fails.
Error noUploadLeft(Client& c, const Context& ctx, const std::string& b, const std::string& key) {
  int left = 0;
  auto uploads = c.ListIncompleteUploads(ctx, b, key, true);
  while (true) {
    auto u = uploads->Recv();
    if (!u) break;
    if (u->Err) return u->Err;
    ++left;
  }
  return left == 0 ? Error() : errors::Errorf("{} uploads left for {}", left, key);
}

Error fileHolds(const fs::path& p, const std::string& want) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return errors::Errorf("{} is missing", p.string());
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (got != want) return errors::Errorf("{} holds {} other bytes", p.string(), got.size());
  return {};
}

Error modeIs(const fs::path& p, mode_t want) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return errors::Errorf("stat {}", p.string());
  if ((st.st_mode & 0777) != want)
    return errors::Errorf("{} has mode {:o}, want {:o}", p.string(), st.st_mode & 0777, want);
  return {};
}

// Only the names given are in dir (no part file stays behind).
Error dirHolds(const fs::path& dir, std::vector<std::string> want) {
  std::vector<std::string> got;
  for (const auto& e : fs::directory_iterator(dir)) got.push_back(e.path().filename().string());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  if (got != want) return errors::Errorf("{} holds {} entries, want {}", dir.string(), got.size(), want.size());
  return {};
}

// Runs a hook once before the first GET of a path ending in suffix: the
// object can be replaced between an examination and its download.
class hookTransport final : public s3client::http::RoundTripper {
 public:
  hookTransport(std::string suffix, std::function<void()> hook)
      : inner_(s3client::DefaultTransport(false)), suffix_(std::move(suffix)), hook_(std::move(hook)) {}
  vorerero::Result<s3client::http::Response> RoundTrip(s3client::http::Request& req) override {
    if (req.Method == "GET" && req.Url.Path.ends_with(suffix_) && !fired_.exchange(true)) hook_();
    return inner_->RoundTrip(req);
  }

 private:
  std::shared_ptr<s3client::ClosableTransport> inner_;
  std::string suffix_;
  std::function<void()> hook_;
  std::atomic<bool> fired_{false};
};

// Runs a hook at its first read: a compose's progress reader that replaces
// a source after the first part copy.
class hookReader final : public io::Reader {
 public:
  explicit hookReader(std::function<void()> hook) : hook_(std::move(hook)) {}
  vorerero::Result<size_t> Read(std::span<char> buf) override {
    if (hook_) std::exchange(hook_, nullptr)();
    std::fill(buf.begin(), buf.end(), '\0');
    return buf.size();
  }

 private:
  std::function<void()> hook_;
};

CopySrcOptions src(const std::string& b, const std::string& key) { return CopySrcOptions{.Bucket = b, .Object = key}; }
CopySrcOptions srcRange(const std::string& b, const std::string& key, int64_t start, int64_t end) {
  return CopySrcOptions{.Bucket = b, .Object = key, .MatchRange = true, .Start = start, .End = end};
}

void copies(Client& c, const Context& ctx, const std::string& b, const std::string& six, const std::string& three) {
  auto copy = [&](const std::string& dstKey, CopyDestOptions dst, const CopySrcOptions& s) -> Error {
    dst.Bucket = b;
    dst.Object = dstKey;
    auto info = c.CopyObject(ctx, dst, s);
    return info ? Error() : info.error();
  };
  auto metadataIs = [&](const std::string& key, const std::string& want) -> Error {
    VORERERO_TRY(auto info, c.StatObject(ctx, b, key, {}));
    for (const auto& [k, v] : info.UserMetadata) {
      if (k == "Origin" || k == "origin") return v == want ? Error() : errors::Errorf("{}: origin {}", key, v);
    }
    return errors::Errorf("{}: no origin metadata", key);
  };
  Error err = copy("copy-keep", {}, src(b, "six"));
  if (!err) err = readBack(c, ctx, b, "copy-keep", six);
  if (!err) err = metadataIs("copy-keep", "six");
  report("copy keeps the source's metadata", err);

  err = copy("copy-replace", {.UserMetadata = {{"origin", "replaced"}}, .ReplaceMetadata = true}, src(b, "six"));
  if (!err) err = readBack(c, ctx, b, "copy-replace", six);
  if (!err) err = metadataIs("copy-replace", "replaced");
  report("copy replaces the metadata", err);

  report("copy with a tag directive is refused (501)",
         refusedWith(copy("copy-tags", {.UserTags = {{"k", "v"}}, .ReplaceTags = true}, src(b, "six")), 501));

  auto sixInfo = c.StatObject(ctx, b, "six", {});
  const std::string etag = sixInfo ? sixInfo->ETag : "";
  auto threeInfo = c.StatObject(ctx, b, "three", {});
  CopySrcOptions match = src(b, "three");
  match.MatchETag = threeInfo ? threeInfo->ETag : "";
  err = copy("copy-if-match", {}, match);
  if (!err) err = readBack(c, ctx, b, "copy-if-match", three);
  report("copy if the ETag matches", err);
  CopySrcOptions other = src(b, "three");
  other.MatchETag = etag;  // six's
  report("copy if another ETag matches is refused (412)", refusedWith(copy("copy-no", {}, other), 412));
  CopySrcOptions none = src(b, "six");
  none.NoMatchETag = etag;
  report("copy unless the ETag matches is refused (412)", refusedWith(copy("copy-no", {}, none), 412));
  CopySrcOptions old = src(b, "six");
  old.MatchUnmodifiedSince = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
  report("copy if unmodified since a year ago is refused (412)", refusedWith(copy("copy-no", {}, old), 412));
}

void compositions(Client& c, const Context& ctx, const std::string& b, const std::string& six,
                  const std::string& three) {
  struct composition {
    std::string name;
    std::vector<CopySrcOptions> srcs;
    std::string want;
  };
  const std::vector<composition> table = {
      {"compose of one source", {src(b, "six")}, six},
      {"compose of 6 MiB and 3 MiB", {src(b, "six"), src(b, "three")}, six + three},
      {"compose of ranges",
       {srcRange(b, "six", kMiB, 6 * kMiB - 1), srcRange(b, "three", 100, 199)},
       six.substr(kMiB) + three.substr(100, 100)},
  };
  int n = 0;
  for (const auto& t : table) {
    const std::string key = "compose-" + std::to_string(n++);
    auto info = c.ComposeObject(ctx, {.Bucket = b, .Object = key}, t.srcs);
    Error err = info ? Error() : info.error();
    if (!err && info->Size != static_cast<int64_t>(t.want.size())) err = errors::Errorf("size {}", info->Size);
    if (!err) err = readBack(c, ctx, b, key, t.want);
    report(t.name, err);
  }

  // The caller's condition fails the second source's part copy.
  CopySrcOptions wrong = src(b, "three");
  wrong.MatchETag = "00000000000000000000000000000000";
  auto failed = c.ComposeObject(ctx, {.Bucket = b, .Object = "compose-failing"}, {src(b, "six"), wrong});
  Error err = refusedWith(failed ? Error() : failed.error(), 412);
  if (!err) err = noUploadLeft(c, ctx, b, "compose-failing");
  report("a failing part copy leaves no upload", err);

  // The second source is replaced after the first part copy.
  err = put(c, ctx, b, "victim", three);
  hookReader replace([&] { (void)put(c, ctx, b, "victim", pattern(3 * kMiB, 9)); });
  if (!err) {
    auto replaced = c.ComposeObject(ctx, {.Bucket = b, .Object = "compose-replaced", .Progress = &replace},
                                    {src(b, "six"), src(b, "victim")});
    err = refusedWith(replaced ? Error() : replaced.error(), 412);
  }
  if (!err) err = noUploadLeft(c, ctx, b, "compose-replaced");
  report("a source replaced mid-compose (412) leaves no upload", err);
}

void downloads(Client& c, const Context& ctx, const std::string& b, const fs::path& scratch, const std::string& six,
               const std::string& host, const std::string& key, const std::string& secret) {
  const fs::path whole = scratch / "d1" / "d2" / "whole";
  Error err = c.FGetObject(ctx, b, "six", whole.string(), {});
  if (!err) err = fileHolds(whole, six);
  if (!err) err = modeIs(whole, 0600);
  if (!err) err = modeIs(scratch / "d1", 0700);
  if (!err) err = modeIs(scratch / "d1" / "d2", 0700);
  if (!err) err = dirHolds(whole.parent_path(), {"whole"});
  report("download to a file in new directories", err);

  auto info = c.StatObject(ctx, b, "six", {});
  const std::string etag = info ? info->ETag : "";
  struct resume {
    std::string name;
    int64_t have;
    bool ok;  // else refused, and no part file is left
  };
  const resume table[] = {{"download resumed from a part file", kMiB + 7, true},
                          {"download with a part file holding the whole object is refused", 6 * kMiB, false}};
  int n = 0;
  for (const auto& t : table) {
    const fs::path dir = scratch / ("resume-" + std::to_string(n++));
    fs::create_directories(dir);
    const fs::path target = dir / "target";
    {
      std::ofstream part(s3client::partFileName(target.string(), etag), std::ios::binary);
      part << six.substr(0, static_cast<size_t>(t.have));
    }
    err = c.FGetObject(ctx, b, "six", target.string(), {});
    if (t.ok) {
      if (!err) err = fileHolds(target, six);
      if (!err) err = dirHolds(dir, {"target"});
    } else {
      err = err ? dirHolds(dir, {}) : errors::New("succeeded");
    }
    report(t.name, err);
  }

  // The object is replaced between its examination and its download.
  err = put(c, ctx, b, "fget-victim", six);
  s3client::Options o{.Creds = s3client::credentials::NewStaticV4(key, secret, ""),
                      .Transport = std::make_shared<hookTransport>(
                          "/fget-victim", [&] { (void)put(c, ctx, b, "fget-victim", pattern(kMiB, 5)); }),
                      .Region = "us-east-1",
                      .BucketLookup = s3client::BucketLookupType::BucketLookupPath};
  auto hooked = Client::New(host, &o);
  const fs::path dir = scratch / "replaced";
  fs::create_directories(dir);
  if (!err && !hooked) err = hooked.error();
  if (!err) err = refusedWith(hooked->FGetObject(ctx, b, "fget-victim", (dir / "target").string(), {}), 412);
  if (!err) err = dirHolds(dir, {});
  report("download of an object replaced after its examination (412) leaves no part file", err);
}

vorerero::Result<Client> connect(const std::string& host, const std::string& key, const std::string& secret, bool v2) {
  s3client::Options o{.Creds = v2 ? s3client::credentials::NewStaticV2(key, secret, "")
                                  : s3client::credentials::NewStaticV4(key, secret, ""),
                      .Region = "us-east-1",
                      .BucketLookup = s3client::BucketLookupType::BucketLookupPath};
  return Client::New(host, &o);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "run" && argc == 7) || (mode == "presign" && argc == 8))) {
    std::fputs(
        "usage: s3client_extended_probe run <host:port> <key> <secret> <bucket> <scratch dir>\n"
        "       s3client_extended_probe presign <host:port> <key> <secret> <bucket> v2|v4 <seconds>\n",
        stderr);
    return 2;
  }
  const std::string host = argv[2], key = argv[3], secret = argv[4], b = argv[5];
  auto client = connect(host, key, secret, false);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    return 1;
  }
  Client& c = *client;
  const Context ctx = Context::Background();
  (void)c.MakeBucket(ctx, b, {});

  if (mode == "presign") {
    const std::chrono::seconds expires(std::stoi(argv[7]));
    const std::string body = "signed in advance\n";
    if (Error err = put(c, ctx, b, "presigned", body)) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
    auto signer = connect(host, key, secret, std::string(argv[6]) == "v2");
    if (!signer) {
      std::fprintf(stderr, "%s\n", signer.error().Message().c_str());
      return 1;
    }
    auto get = signer->PresignedGetObject(ctx, b, "presigned", expires, {});
    auto head = signer->PresignedHeadObject(ctx, b, "presigned", expires, {});
    auto putURL = signer->PresignedPutObject(ctx, b, "presigned-put", expires);
    if (!get || !head || !putURL) {
      std::fputs("presigning failed\n", stderr);
      return 1;
    }
    nlohmann::json line = {{"get", get->String()}, {"head", head->String()}, {"put", putURL->String()}, {"body", body}};
    std::puts(line.dump().c_str());
    return 0;
  }

  const std::string six = pattern(6 * kMiB, 1);
  const std::string three = pattern(3 * kMiB, 2);
  Error err = put(c, ctx, b, "six", six, {.UserMetadata = {{"origin", "six"}}});
  if (!err) err = put(c, ctx, b, "three", three);
  report("sources stored", err);
  if (err) return 1;
  copies(c, ctx, b, six, three);
  compositions(c, ctx, b, six, three);
  downloads(c, ctx, b, argv[6], six, host, key, secret);
  return 0;
}
