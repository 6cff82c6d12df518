// The S3 client's server-side copies, compositions and downloads to a file
// against the real binary, each result read back and compared; prints one
// JSON line per case: {"case", "ok", "message"}.
// Usage: s3client_extended_probe run <host:port> <access key> <secret key> <bucket> <scratch dir>
// With "big <host:port> <key> <secret> <bucket>" it composes a 1 GiB object
// (streamed up and compared as it streams back, never held whole).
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
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "s3client/client.h"
#include "s3client/copy_options.h"
#include "s3client/error_response.h"
#include "s3client/object.h"
#include "s3client/part_file.h"
#include "s3client/testing/pattern_stream.h"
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
constexpr int64_t kGiB = int64_t{1} << 30;

// Makes n reproducible bytes: byte i is the low eight bits of 13i + i/4093 + 7 * seed. With seed
// 1, byte 0 is 7, byte 1 is 20 and byte 4093 is 225. The division shifts the 256-byte cycle every
// 4093 bytes, so data from a wrong offset is likely to show. The seeds used here are small and
// distinct, so two patterns differ at each position.
std::string pattern(int64_t n, int seed) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i)
    s[static_cast<size_t>(i)] = static_cast<char>((i * 13 + i / 4093 + int64_t{seed} * 7) & 0xff);
  return s;
}

void report(const std::string& name, const Error& err) {
  nlohmann::json line = {{"case", name}, {"ok", !err}, {"message", err ? err.Message() : ""}};
  std::puts(line.dump().c_str());
  // Flushed per case, so the lines already printed survive if a later case hangs or crashes the
  // process.
  std::fflush(stdout);
}

// Stores data under key and reduces the upload's result to its error, so that callers can chain
// steps on one Error.
Error put(Client& c, const Context& ctx, const std::string& b, const std::string& key, const std::string& data,
          const s3client::PutObjectOptions& opts = {}) {
  io::StringReader r(data);
  auto info = c.PutObject(ctx, b, key, r, static_cast<int64_t>(data.size()), opts);
  return info ? Error() : info.error();
}

// Fetches the whole object into memory and compares it with want. The size is checked first so
// that the message tells a short or long body from one of the right length with wrong bytes.
Error readBack(Client& c, const Context& ctx, const std::string& b, const std::string& key, const std::string& want) {
  VORERERO_TRY(auto obj, c.GetObject(ctx, b, key, {}));
  VORERERO_TRY(std::string got, io::ReadAll(*obj));
  if (got.size() != want.size()) return errors::Errorf("{}: read back {} bytes, want {}", key, got.size(), want.size());
  if (got != want) return errors::Errorf("{}: read back other bytes", key);
  return {};
}

// A refusal with this status is the expected outcome.
Error refusedWith(const Error& err, int status) {
  // Inverts the usual sense: an empty err is the failure here. It has to be tested before the
  // conversion, since there is a status to compare only when the call was refused.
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
    // An empty receive ends the listing. An entry may carry an error instead of an upload, and
    // that has to be returned and not counted.
    auto u = uploads->Recv();
    if (!u) break;
    if (u->Err) return u->Err;
    ++left;
  }
  return left == 0 ? Error() : errors::Errorf("{} uploads left for {}", left, key);
}

// Compares the file byte for byte, opened in binary so that nothing is translated. A file that
// cannot be opened is reported as missing.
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
  // st_mode also holds the file type, so only the permission bits take part in the comparison.
  if ((st.st_mode & 0777) != want)
    return errors::Errorf("{} has mode {:o}, want {:o}", p.string(), st.st_mode & 0777, want);
  return {};
}

// Only the names given are in dir (no part file stays behind).
Error dirHolds(const fs::path& dir, std::vector<std::string> want) {
  // Directory iteration has no fixed order, so both lists are sorted before they are compared. An
  // empty want demands an empty directory.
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
  // The hook must not send its own requests through a client on this transport if they are to be
  // left out of the matching. The callers' hook uses the plain client, which has a transport of
  // its own.
  hookTransport(std::string suffix, std::function<void()> hook)
      : inner_(s3client::DefaultTransport(false)), suffix_(std::move(suffix)), hook_(std::move(hook)) {}
  vorerero::Result<s3client::http::Response> RoundTrip(s3client::http::Request& req) override {
    // The flag is exchanged last, so requests that do not match leave it unspent, and the atomic
    // exchange lets just one of several concurrent GETs run the hook. The hook finishes before the
    // request goes on, so the server sees the replacement first.
    if (req.Method == "GET" && req.Url.Path.ends_with(suffix_) && !fired_.exchange(true)) hook_();
    return inner_->RoundTrip(req);
  }

 private:
  std::shared_ptr<s3client::ClosableTransport> inner_;
  std::string suffix_;
  std::function<void()> hook_;
  std::atomic<bool> fired_{false};
};

// The object holds n pattern bytes (s3client::testing::PatternByte),
// compared as they stream in.
Error streamsPattern(Client& c, const Context& ctx, const std::string& b, const std::string& key, int64_t n) {
  // Reads through one 1 MiB buffer, so memory use does not grow with n. The position at is carried
  // across reads because a read may return less than the buffer holds.
  VORERERO_TRY(auto obj, c.GetObject(ctx, b, key, {}));
  std::vector<char> buf(static_cast<size_t>(kMiB));
  int64_t at = 0;
  while (true) {
    VORERERO_TRY(size_t got, obj->Read(buf));
    if (got == 0) break;
    for (size_t i = 0; i < got; ++i) {
      // The bound comes first, so a body longer than n fails at its first surplus byte. A body
      // that is too short is caught by the final comparison of at with n.
      if (at + static_cast<int64_t>(i) >= n || buf[i] != s3client::testing::PatternByte(at + static_cast<int64_t>(i))) {
        return errors::Errorf("{}: other bytes at {}", key, at + static_cast<int64_t>(i));
      }
    }
    at += static_cast<int64_t>(got);
  }
  return at == n ? Error() : errors::Errorf("{}: read back {} bytes, want {}", key, at, n);
}

// Holds the body of the first GET of a path ending in suffix after its
// first bytes, until Release: a download caught midway.
class gateTransport final : public s3client::http::RoundTripper {
 public:
  explicit gateTransport(std::string suffix) : inner_(s3client::DefaultTransport(false)), suffix_(std::move(suffix)) {}
  vorerero::Result<s3client::http::Response> RoundTrip(s3client::http::Request& req) override {
    // The response is fetched before the gate is considered, so a request that fails outright
    // leaves the gate unspent for a later GET.
    VORERERO_TRY(s3client::http::Response resp, inner_->RoundTrip(req));
    if (req.Method == "GET" && req.Url.Path.ends_with(suffix_) && !gated_.exchange(true)) {
      // The wrapper keeps a plain pointer to this transport, so the transport must outlive the
      // body it hands out.
      resp.Body = std::make_unique<gatedBody>(std::move(resp.Body), this);
    }
    return resp;
  }
  // Ready once the gated body has delivered its first bytes and holds.
  std::shared_future<void> Held() const { return heldSoon_; }
  // Opens the gate for good. It may be called repeatedly, since call_once guards the promise,
  // whose value can be set only once.
  void Release() {
    std::call_once(released_, [this] { open_.set_value(); });
  }

 private:
  class gatedBody final : public io::ReadCloser {
   public:
    gatedBody(std::unique_ptr<io::ReadCloser> inner, gateTransport* gate) : inner_(std::move(inner)), gate_(gate) {}
    // The first read passes straight through. The second shows that the caller has taken those
    // bytes and wants more, so it signals Held and blocks until Release. Later reads find both
    // steps done and pass without waiting.
    vorerero::Result<size_t> Read(std::span<char> buf) override {
      if (delivered_) {
        std::call_once(gate_->heldOnce_, [this] { gate_->held_.set_value(); });
        gate_->opened_.wait();
      }
      delivered_ = true;
      return inner_->Read(buf);
    }
    Error Close() override { return inner_->Close(); }

   private:
    std::unique_ptr<io::ReadCloser> inner_;
    gateTransport* gate_;
    bool delivered_ = false;
  };

  std::shared_ptr<s3client::ClosableTransport> inner_;
  std::string suffix_;
  std::atomic<bool> gated_{false};
  // Each promise is declared before the shared future taken from it, because members are
  // initialized in declaration order and the future's initializer uses the promise.
  std::promise<void> held_;
  std::shared_future<void> heldSoon_ = held_.get_future().share();
  std::once_flag heldOnce_;
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
  std::once_flag released_;
};

// Runs a hook at its first read: a compose's progress reader that replaces
// a source after the first part copy.
class hookReader final : public io::Reader {
 public:
  explicit hookReader(std::function<void()> hook) : hook_(std::move(hook)) {}
  vorerero::Result<size_t> Read(std::span<char> buf) override {
    // The hook is moved out before it is called, so it runs only once. Every read then fills the
    // buffer with zeros and reports it full, so this reader never signals an end.
    if (hook_) std::exchange(hook_, nullptr)();
    std::fill(buf.begin(), buf.end(), '\0');
    return buf.size();
  }

 private:
  std::function<void()> hook_;
};

CopySrcOptions src(const std::string& b, const std::string& key) { return CopySrcOptions{.Bucket = b, .Object = key}; }
// Both ends are inclusive: 100 to 199 selects 100 bytes.
CopySrcOptions srcRange(const std::string& b, const std::string& key, int64_t start, int64_t end) {
  return CopySrcOptions{.Bucket = b, .Object = key, .MatchRange = true, .Start = start, .End = end};
}

// Runs the server-side copies of the stored objects six and three. Each case keeps its first error
// and skips its remaining checks, while the next case starts afresh, so one failure does not hide
// the others.
void copies(Client& c, const Context& ctx, const std::string& b, const std::string& six, const std::string& three) {
  // Sets the destination's bucket and key itself, so the cases pass only the options that they are
  // about.
  auto copy = [&](const std::string& dstKey, CopyDestOptions dst, const CopySrcOptions& s) -> Error {
    dst.Bucket = b;
    dst.Object = dstKey;
    auto info = c.CopyObject(ctx, dst, s);
    return info ? Error() : info.error();
  };
  // Accepts the metadata key in either case, since header names may come back capitalized. An
  // object without the key is an error of its own, distinct from one with a wrong value.
  auto metadataIs = [&](const std::string& key, const std::string& want) -> Error {
    VORERERO_TRY(auto info, c.StatObject(ctx, b, key, {}));
    for (const auto& [k, v] : info.UserMetadata) {
      if (k == "Origin" || k == "origin") return v == want ? Error() : errors::Errorf("{}: origin {}", key, v);
    }
    return errors::Errorf("{}: no origin metadata", key);
  };
  Error err = copy("copy-keep", {}, src(b, "six"));
  // The content is checked along with the metadata, so a copy that carries over the headers but
  // not the right body still fails.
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
  // Uses the source's own current ETag, so the condition holds and the copy has to go through.
  match.MatchETag = threeInfo ? threeInfo->ETag : "";
  err = copy("copy-if-match", {}, match);
  if (!err) err = readBack(c, ctx, b, "copy-if-match", three);
  report("copy if the ETag matches", err);
  // The condition carries six's ETag while the source is three. The two hold different bytes, so
  // it cannot match.
  CopySrcOptions other = src(b, "three");
  other.MatchETag = etag;  // six's
  report("copy if another ETag matches is refused (412)", refusedWith(copy("copy-no", {}, other), 412));
  // The reverse condition: the source still has exactly the ETag that is to be avoided, so the
  // copy must be refused.
  CopySrcOptions none = src(b, "six");
  none.NoMatchETag = etag;
  report("copy unless the ETag matches is refused (412)", refusedWith(copy("copy-no", {}, none), 412));
  CopySrcOptions old = src(b, "six");
  // The source was stored earlier in this run, hence after the given time, and so counts as
  // modified since then.
  old.MatchUnmodifiedSince = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
  report("copy if unmodified since a year ago is refused (412)", refusedWith(copy("copy-no", {}, old), 412));
}

// A named version is what a copy and a composition read, not the latest.
void versionedCopies(Client& c, const Context& ctx, const std::string& b) {
  // Versioning applies to a whole bucket, so these cases get their own and leave the main bucket
  // as it is.
  const std::string vb = b + "-versions";
  // The first is large enough to lead a composition.
  const std::string first = pattern(5 * kMiB, 3), second = pattern(kMiB, 4);
  std::string firstVersion;
  Error err = c.MakeBucket(ctx, vb, {});
  if (!err) err = c.EnableVersioning(ctx, vb);
  for (const std::string* data : {&first, &second}) {
    if (err) break;
    io::StringReader r(*data);
    auto info = c.PutObject(ctx, vb, "versioned", r, static_cast<int64_t>(data->size()), {});
    if (!info) err = info.error();
    // Only the first version id returned is kept. The second upload to the same key then makes
    // that version no longer the latest.
    if (info && firstVersion.empty()) firstVersion = info->VersionID;
  }
  if (!err && firstVersion.empty()) err = errors::New("no version id for the first version");
  report("versions stored", err);
  // The cases below all name the first version, so without it there is nothing meaningful to run.
  if (err) return;
  CopySrcOptions old{.Bucket = vb, .Object = "versioned", .VersionID = firstVersion};
  auto copied = c.CopyObject(ctx, {.Bucket = vb, .Object = "copy-of-first"}, old);
  err = copied ? readBack(c, ctx, vb, "copy-of-first", first) : copied.error();
  report("copy of a named version", err);
  // Both sources are the same key, once with the version id and once without, so the result must
  // be 5 MiB of the old data followed by 1 MiB of the new.
  auto composed = c.ComposeObject(ctx, {.Bucket = vb, .Object = "compose-of-first"}, {old, src(vb, "versioned")});
  err = composed ? readBack(c, ctx, vb, "compose-of-first", first + second) : composed.error();
  report("compose of a named version and the latest", err);
}

// Joins stored objects on the server and compares the results with the same joins made in memory.
// The later cases make a composition fail partway and check that its multipart upload was cleaned
// up.
void compositions(Client& c, const Context& ctx, const std::string& b, const std::string& six,
                  const std::string& three) {
  struct composition {
    std::string name;
    std::vector<CopySrcOptions> srcs;
    std::string want;
  };
  // The range case takes six from 1 MiB to its last byte, 5 MiB in all, and bytes 100 to 199 of
  // three, so it wants 5242980 bytes. The first piece is exactly the smallest that S3 allows for a
  // part that is not the last.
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
    // The size in the returned info is checked apart from the body, since it could be wrong while
    // the stored object is right.
    if (!err && info->Size != static_cast<int64_t>(t.want.size())) err = errors::Errorf("size {}", info->Size);
    if (!err) err = readBack(c, ctx, b, key, t.want);
    report(t.name, err);
  }

  // The caller's condition fails the second source's part copy.
  CopySrcOptions wrong = src(b, "three");
  wrong.MatchETag = "00000000000000000000000000000000";
  // The first source has no condition and only the second carries the wrong one, so the
  // composition has an acceptable part ahead of the one that fails.
  auto failed = c.ComposeObject(ctx, {.Bucket = b, .Object = "compose-failing"}, {src(b, "six"), wrong});
  Error err = refusedWith(failed ? Error() : failed.error(), 412);
  // Looked at only once the refusal is the expected one; otherwise the first error is the one
  // reported.
  if (!err) err = noUploadLeft(c, ctx, b, "compose-failing");
  report("a failing part copy leaves no upload", err);

  // The second source is replaced after the first part copy.
  err = put(c, ctx, b, "victim", three);
  // The replacement has the same length, 3 MiB, but other bytes, so a size check alone would not
  // notice it. Its own error can be dropped: if the put fails, the composition succeeds and
  // refusedWith reports that.
  hookReader replace([&] { (void)put(c, ctx, b, "victim", pattern(3 * kMiB, 9)); });
  if (!err) {
    // Passing the reader as Progress is what triggers the replacement, at the first read the
    // client makes from it.
    auto replaced = c.ComposeObject(ctx, {.Bucket = b, .Object = "compose-replaced", .Progress = &replace},
                                    {src(b, "six"), src(b, "victim")});
    err = refusedWith(replaced ? Error() : replaced.error(), 412);
  }
  if (!err) err = noUploadLeft(c, ctx, b, "compose-replaced");
  report("a source replaced mid-compose (412) leaves no upload", err);
}

// A 1 GiB source composes with two part copies of 512 MiB (a part copy
// spans at most a ten-thousandth of the largest object, 5 TiB).
void bigComposition(Client& c, const Context& ctx, const std::string& b) {
  // The source is generated while it is sent, so the gibibyte is never held in memory.
  s3client::testing::PatternStream up(kGiB);
  auto stored = c.PutObject(ctx, b, "gib", up, kGiB, {});
  Error err = stored ? Error() : stored.error();
  report("1 GiB source stored", err);
  if (err) return;
  auto composed = c.ComposeObject(ctx, {.Bucket = b, .Object = "gib-composed"}, {src(b, "gib")});
  err = composed ? Error() : composed.error();
  if (!err && composed->Size != kGiB) err = errors::Errorf("size {}", composed->Size);
  // S3 ends a multipart object's ETag with a dash and the number of parts, so "-2" shows that two
  // part copies were made.
  if (!err && !composed->ETag.ends_with("-2")) err = errors::Errorf("ETag {}: not of two parts", composed->ETag);
  if (!err) err = streamsPattern(c, ctx, b, "gib-composed", kGiB);
  report("compose of a 1 GiB source (two part copies)", err);
}

// Two downloads to one target: the second, started while the first is
// held midway, fails at once and leaves the first to finish.
Error concurrentDownloads(Client& c, const Context& ctx, const std::string& b, const fs::path& dir,
                          const std::string& six, const std::string& host, const std::string& key,
                          const std::string& secret) {
  // Only the first download goes through the gated client. The second uses c, so it cannot be
  // stopped by the gate and its outcome depends on the target file alone.
  auto gate = std::make_shared<gateTransport>("/six");
  s3client::Options o{.Creds = s3client::credentials::NewStaticV4(key, secret, ""),
                      .Transport = gate,
                      .Region = "us-east-1",
                      .BucketLookup = s3client::BucketLookupType::BucketLookupPath};
  VORERERO_TRY(Client gated, Client::New(host, &o));
  fs::create_directories(dir);
  const std::string target = (dir / "target").string();
  // Runs on its own thread because it will block inside the body's second read until the gate
  // opens.
  auto first = std::async(std::launch::async, [&] { return gated.FGetObject(ctx, b, "six", target, {}); });
  // A wait of zero seconds asks for the state without blocking.
  const auto ready = [](const auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  while (!ready(gate->Held()) && !ready(first)) gate->Held().wait_for(std::chrono::milliseconds(20));
  // The loop above also ends when the first download finishes, since waiting on the gate alone
  // would hang if the download failed early. In that case get returns at once and its message is
  // passed on.
  if (!ready(gate->Held())) {
    return errors::Errorf("the first download ended before its body: {}", first.get().Message());
  }
  auto second = std::async(std::launch::async, [&] { return c.FGetObject(ctx, b, "six", target, {}); });
  Error err;
  // Only a guard against a second download that waits for the first: no
  // bound on how fast it fails.
  if (second.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    // Not returned at once: the first download is still blocked, and the gate has to be opened
    // before this function can end.
    err = errors::New("the second download waited for the first");
  } else if (Error refused = second.get(); !refused) {
    err = errors::New("the second download succeeded");
  } else if (refused.Message().find("another download to this file is running") == std::string::npos) {
    err = errors::Errorf("the second download failed otherwise: {}", refused.Message());
  }
  // Every outcome of the second download leads here. Without the release first.get() would block
  // forever, and so would the destructor of a future from std::async that is still running.
  gate->Release();
  // An error of the first download counts only if the second behaved as expected, so the earlier
  // finding is not overwritten.
  if (Error done = first.get(); done && !err) err = done;
  if (!err) err = fileHolds(target, six);
  // Only the finished target may remain, so neither download has left a part file.
  if (!err) err = dirHolds(dir, {"target"});
  return err;
}

void downloads(Client& c, const Context& ctx, const std::string& b, const fs::path& scratch, const std::string& six,
               const std::string& host, const std::string& key, const std::string& secret) {
  // Neither d1 nor d2 is made beforehand, so the download has to create both.
  const fs::path whole = scratch / "d1" / "d2" / "whole";
  Error err = c.FGetObject(ctx, b, "six", whole.string(), {});
  if (!err) err = fileHolds(whole, six);
  // The file must be readable and writable by its owner alone, and each directory created on the
  // way open to its owner alone.
  if (!err) err = modeIs(whole, 0600);
  if (!err) err = modeIs(scratch / "d1", 0700);
  if (!err) err = modeIs(scratch / "d1" / "d2", 0700);
  if (!err) err = dirHolds(whole.parent_path(), {"whole"});
  report("download to a file in new directories", err);

  auto info = c.StatObject(ctx, b, "six", {});
  // The ETag goes into the part file's name below. Only a file under the name the client itself
  // would use is taken up as an earlier attempt.
  const std::string etag = info ? info->ETag : "";
  struct resume {
    std::string name;
    int64_t have;
    bool ok;  // else refused, and no part file is left
  };
  // The first case has 1048583 bytes, an offset off any MiB boundary, and leaves 5242873 to fetch.
  // The second has all 6291456, so no byte remains to be asked for.
  const resume table[] = {{"download resumed from a part file", kMiB + 7, true},
                          {"download with a part file holding the whole object is refused", 6 * kMiB, false}};
  int n = 0;
  for (const auto& t : table) {
    const fs::path dir = scratch / ("resume-" + std::to_string(n++));
    fs::create_directories(dir);
    const fs::path target = dir / "target";
    {
      // The inner scope closes the stream, so the bytes are flushed to the file before the
      // download looks at it.
      std::ofstream part(s3client::partFileName(target.string(), etag), std::ios::binary);
      part << six.substr(0, static_cast<size_t>(t.have));
    }
    err = c.FGetObject(ctx, b, "six", target.string(), {});
    if (t.ok) {
      if (!err) err = fileHolds(target, six);
      if (!err) err = dirHolds(dir, {"target"});
    } else {
      // An error is expected here, so success becomes the failure. After the refusal the directory
      // must be empty, with neither the part file nor a target.
      err = err ? dirHolds(dir, {}) : errors::New("succeeded");
    }
    report(t.name, err);
  }

  report("a second download to a target in use fails at once",
         concurrentDownloads(c, ctx, b, scratch / "concurrent", six, host, key, secret));

  // The object is replaced between its examination and its download.
  err = put(c, ctx, b, "fget-victim", six);
  // The hook replaces the object through c, which bypasses this transport. It waits for a GET, so
  // the examination, a HEAD request, still sees the 6 MiB object, while the download meets the 1
  // MiB one.
  s3client::Options o{.Creds = s3client::credentials::NewStaticV4(key, secret, ""),
                      .Transport = std::make_shared<hookTransport>(
                          "/fget-victim", [&] { (void)put(c, ctx, b, "fget-victim", pattern(kMiB, 5)); }),
                      .Region = "us-east-1",
                      .BucketLookup = s3client::BucketLookupType::BucketLookupPath};
  auto hooked = Client::New(host, &o);
  const fs::path dir = scratch / "replaced";
  fs::create_directories(dir);
  if (!err && !hooked) err = hooked.error();
  // Success would mean that the new bytes were accepted under the old examination.
  if (!err) err = refusedWith(hooked->FGetObject(ctx, b, "fget-victim", (dir / "target").string(), {}), 412);
  if (!err) err = dirHolds(dir, {});
  report("download of an object replaced after its examination (412) leaves no part file", err);
}

// Makes a path-style client that signs with V2 or V4. The options live only during the call to
// New.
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
  // The argument counts include the program's name and the mode, so run with its five arguments
  // makes 7.
  if (!((mode == "run" && argc == 7) || (mode == "presign" && argc == 8) || (mode == "big" && argc == 6))) {
    std::fputs(
        "usage: s3client_extended_probe run <host:port> <key> <secret> <bucket> <scratch dir>\n"
        "       s3client_extended_probe presign <host:port> <key> <secret> <bucket> v2|v4 <seconds>\n"
        "       s3client_extended_probe big <host:port> <key> <secret> <bucket>\n",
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

  if (mode == "big") {
    bigComposition(c, ctx, b);
    return 0;
  }
  if (mode == "presign") {
    const std::chrono::seconds expires(std::stoi(argv[7]));
    const std::string body = "signed in advance\n";
    if (Error err = put(c, ctx, b, "presigned", body)) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
    // The object is uploaded with V4 in either case, and only the URLs use the chosen signature. A
    // failure with them therefore concerns presigning and not the upload.
    auto signer = connect(host, key, secret, std::string(argv[6]) == "v2");
    if (!signer) {
      std::fprintf(stderr, "%s\n", signer.error().Message().c_str());
      return 1;
    }
    auto get = signer->PresignedGetObject(ctx, b, "presigned", expires, {});
    auto head = signer->PresignedHeadObject(ctx, b, "presigned", expires, {});
    // The upload URL names another key, so using it does not change the object that the other two
    // URLs read.
    auto putURL = signer->PresignedPutObject(ctx, b, "presigned-put", expires);
    if (!get || !head || !putURL) {
      std::fputs("presigning failed\n", stderr);
      return 1;
    }
    // The body is printed too, so the caller can compare what the get URL delivers.
    nlohmann::json line = {{"get", get->String()}, {"head", head->String()}, {"put", putURL->String()}, {"body", body}};
    std::puts(line.dump().c_str());
    return 0;
  }

  // At 6 MiB this object can be any part of a composition, while the 3 MiB one is below S3's 5 MiB
  // minimum and can only come last. The seeds differ, so the two never share content.
  const std::string six = pattern(6 * kMiB, 1);
  const std::string three = pattern(3 * kMiB, 2);
  // The origin entry is what the copy cases look for, either kept or replaced.
  Error err = put(c, ctx, b, "six", six, {.UserMetadata = {{"origin", "six"}}});
  if (!err) err = put(c, ctx, b, "three", three);
  report("sources stored", err);
  // All the cases below read these two objects, so a failure here ends the run with 1. Failures
  // after this point show only in their JSON lines, and the exit status is 0.
  if (err) return 1;
  copies(c, ctx, b, six, three);
  versionedCopies(c, ctx, b);
  compositions(c, ctx, b, six, three);
  downloads(c, ctx, b, argv[6], six, host, key, secret);
  return 0;
}
