/*
 * Wraps the handler chain so that the entries of one request share an id and describe the reply as
 * it was really sent. The middleware logs the arrival, puts the id into the reply header and the
 * context, then runs the chain with a writer that forwards to the real one while noting status,
 * byte count and error body. When the chain returns, those notes become the closing entry. URL
 * text passes through the masking helpers before it reaches a log line. The id generator keeps its
 * state per thread, so making an id takes no lock.
 */
#include "cmd/server/request_log.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <functional>
#include <pugixml.hpp>
#include <thread>

#include "cmd/auth/auth_type.h"
#include "cmd/logger/logger.h"
#include "cmd/server/http_server.h"
#include "pkg/base/ascii.h"
#include "pkg/base/file_range.h"
#include "pkg/http/query.h"
#include "pkg/http/websocket.h"
#include "pkg/pdb/config_scope.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::cmd {

namespace {

// Subtracted from Unix seconds, so the unsigned 32-bit timestamp lasts until 2150 instead of 2106.
constexpr uint32_t kKSUIDEpoch = 1400000000;
// Bodies of error replies longer than this are not decoded.
constexpr size_t kMaxDecodedErrorBody = size_t{8} * 1024;

// Keeps status, size and a bounded copy of an error reply's body.
class loggingResponseWriter final : public http::ResponseWriter,
                                    public io::FileRangeSink,
                                    public http::WebSocketUpgrader {
 public:
  // Holds w by reference, so the wrapped writer must outlive this one.
  explicit loggingResponseWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int code) override {
    // The first code is the one logged; later calls still reach w_ but leave status alone.
    if (!wroteHeader_) {
      wroteHeader_ = true;
      status = code;
    }
    w_.WriteHeader(code);
  }
  Error Write(std::span<const char> d) override {
    // A body without a prior WriteHeader fixes the status at its default of 200.
    wroteHeader_ = true;
    // A chunk is kept whole or not at all. After 8000 bytes a 300-byte chunk would pass 8192 and
    // is dropped, yet a later 100-byte one would fit again and leave a gap. That is why tooLong_
    // stays set and ReplyError then ignores the buffer.
    if (status >= 400 && errorBody_.size() + d.size() <= kMaxDecodedErrorBody) {
      errorBody_.append(d.data(), d.size());
    } else if (status >= 400) {
      tooLong_ = true;
    }
    Error err = w_.Write(d);
    // A failed write adds nothing to the logged size.
    if (!err) length += static_cast<int64_t>(d.size());
    return err;
  }
  Error Flush() override { return w_.Flush(); }
  Result<std::shared_ptr<http::WebSocketConn>> UpgradeWebSocket(std::chrono::milliseconds timeout) override {
    auto conn = http::UpgradeWebSocket(w_, timeout);
    if (conn) {
      // Set directly, because the upgrade does not pass through WriteHeader here.
      status = 101;
    }
    return conn;
  }
  // Never an error document: file bytes are object data.
  Error WriteFileRange(const io::FileRange& r) override {
    Error err = io::WriteFileRange(w_, r);
    if (!err) {
      wroteHeader_ = true;
      length += r.Length;
    }
    return err;
  }

  // The message of an S3 error document written as the reply.
  Error ReplyError() const {
    // An empty Error means there is nothing to report, and logRequest then writes an info entry
    // even for a 4xx or 5xx status.
    if (status < 400 || tooLong_ || errorBody_.empty()) return {};
    pugi::xml_document doc;
    if (!doc.load_buffer(errorBody_.data(), errorBody_.size(), pugi::parse_default & ~pugi::parse_doctype)) return {};
    auto root = doc.child("Error");
    // Both the Error root and its Code are required, so other XML replies are not taken for S3
    // errors.
    if (!root || !root.child("Code")) return {};
    return errors::New(root.child("Message").text().as_string());
  }

  int status = 200;
  int64_t length = 0;

 private:
  http::ResponseWriter& w_;
  bool wroteHeader_ = false;
  bool tooLong_ = false;
  std::string errorBody_;
};

}  // namespace

// Each pass of the outer loop divides the whole number by 62 and yields one digit, from the right.
// A value of 125 gives remainder 1, then 2, so the text ends in "21". The alphabet is in ASCII
// order and the width is fixed, so ids sort as text by their timestamp first.
std::string encodeKSUID(uint32_t timestamp, const unsigned char (&payload)[16]) {
  static constexpr std::string_view alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // 20 bytes as a big-endian number, divided by 62 repeatedly.
  std::array<uint8_t, 20> n{};
  n[0] = static_cast<uint8_t>(timestamp >> 24);
  n[1] = static_cast<uint8_t>(timestamp >> 16);
  n[2] = static_cast<uint8_t>(timestamp >> 8);
  n[3] = static_cast<uint8_t>(timestamp);
  std::copy(std::begin(payload), std::end(payload), n.begin() + 4);
  // 62 to the 27th exceeds 2 to the 160th, so 27 digits hold any 20-byte value.
  std::string out(27, '0');
  for (int pos = 26; pos >= 0; --pos) {
    uint32_t rem = 0;
    for (auto& byte : n) {
      // With rem at most 61, cur is at most 15871 and cur / 62 at most 255, so the quotient fits
      // back into the byte.
      uint32_t cur = (rem << 8) | byte;
      byte = static_cast<uint8_t>(cur / 62);
      rem = cur % 62;
    }
    out[static_cast<size_t>(pos)] = alphabet[rem];
  }
  return out;
}

std::string newKSUID() {
  // The id only needs to be unique, not secret: a per-thread generator
  // seeded from OpenSSL's, whose every call would cost more than the rest
  // of the id (splitmix64; distinct seeds give distinct streams).
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
      // If OpenSSL gives no bytes, the clock and the thread id keep threads that start together on
      // different seeds.
      seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             std::hash<std::thread::id>{}(std::this_thread::get_id());
    }
    return seed;
  }();
  auto next = [] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  unsigned char payload[16];
  // Two 64-bit outputs fill the 16 bytes. Their byte order follows the machine, which does not
  // matter for random data.
  const uint64_t a = next();
  const uint64_t b = next();
  std::memcpy(payload, &a, sizeof a);
  std::memcpy(payload + sizeof a, &b, sizeof b);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return encodeKSUID(static_cast<uint32_t>(now.count() - kKSUIDEpoch), payload);
}

std::string getRequestAuthTypeLabel(const http::Request& r, std::string_view providerKey) {
  // The provider decides before the request is looked at. The middleware passes an empty key, so
  // its labels come from the request.
  if (providerKey == "google" || providerKey == "azure") return "V1";
  switch (getRequestAuthType(r)) {
    case authTypeAnonymous:
      return "AN";
    case authTypePresigned:
    case authTypeStreamingSigned:
    case authTypeSigned:
      return "V4";
    case authTypePresignedV2:
    case authTypeSignedV2:
      return "V2";
    default:
      return "??";
  }
}

std::string truncateTokensInQueryString(std::string_view q) {
  std::string out;
  size_t i = 0;
  for (;;) {
    // Matches the text anywhere, so a longer key that ends in "token=" is cut too.
    size_t at = q.find("token=", i);
    if (at == std::string_view::npos) {
      out.append(q.substr(i));
      return out;
    }
    size_t start = at + 6;
    out.append(q.substr(i, start - i));
    size_t end = q.find('&', start);
    if (end == std::string_view::npos) end = q.size();
    std::string_view value = q.substr(start, end - start);
    size_t dot = value.rfind('.');
    // A dot in first place would leave nothing before it, so such a value is hidden like one
    // without a dot.
    if (dot != std::string_view::npos && dot >= 1) {
      out.append(value.substr(0, dot));
    } else {
      out.append("<hidden>");
    }
    // Resumes at the "&", which the next append copies along with the text up to the next token.
    i = end;
  }
}

std::string hideQuerySecrets(std::string_view q) {
  static constexpr std::array<std::string_view, 5> secret = {"X-Amz-Signature", "Signature", "X-Amz-Security-Token",
                                                             "X-Amz-Credential", "AWSAccessKeyId"};
  std::string out;
  size_t i = 0;
  // The <= lets a trailing "&" produce one last empty pair, so "a=1&" comes out unchanged.
  while (i <= q.size()) {
    size_t end = q.find('&', i);
    if (end == std::string_view::npos) end = q.size();
    std::string_view pair = q.substr(i, end - i);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // Compared as the query parser will read it.
    std::string decoded;
    // A key that cannot be unescaped is compared as it was sent.
    if (!http::QueryUnescape(key, decoded)) decoded = key;
    bool hide = eq != std::string_view::npos && std::any_of(secret.begin(), secret.end(), [&](std::string_view s) {
                  return ascii::EqualFold(decoded, s);
                });
    // The i > 0 part keeps a leading "&", when out is still empty at the second pair.
    if (!out.empty() || i > 0) out.push_back('&');
    if (hide) {
      // The key is logged in its original spelling; only the value is replaced.
      out.append(key);
      out.append("=<hidden>");
    } else {
      out.append(pair);
    }
    if (end == q.size()) break;
    i = end + 1;
  }
  return out;
}

std::string requestURLText(const http::Request& r) {
  std::string out = r.TLS ? "https://" : "http://";
  out += r.Host;
  out += r.URL.Path;
  if (!r.URL.RawQuery.empty()) {
    out += '?';
    const bool console = r.URL.Path.size() >= 10 && r.URL.Path.starts_with("/vorerero/");
    // Token values are cut first and the other secrets hidden in the result. The temporary string
    // lives until the whole expression ends, so the view passed on stays valid.
    out += hideQuerySecrets(console ? truncateTokensInQueryString(r.URL.RawQuery) : r.URL.RawQuery);
  }
  return out;
}

void logRequest(std::string_view node, std::string_view requestID, std::string_view providerKey, const http::Request& r,
                int status, int64_t size, std::chrono::nanoseconds duration, const Error& err) {
  std::vector<LogField> fields{{"Node", std::string(node)}};
  std::string url = requestURLText(r);
  std::string label = getRequestAuthTypeLabel(r, providerKey);
  std::string clock = logger::GetCurrentTimestamp();
  // All three zero marks the arrival. A finished request cannot look like this, since
  // loggingResponseWriter starts its status at 200.
  if (status == 0 && size == 0 && duration.count() == 0) {
    logger::Info(fmt::format("{} +{} {:<4} {} {} {}", clock, requestID, r.Method, url, label, r.Proto), fields);
    return;
  }
  // A negative size stands for an unknown one and prints as "-b".
  std::string sizeText = size < 0 ? "-" : std::to_string(size);
  double ms = std::chrono::duration<double, std::milli>(duration).count();
  // The error, not the status, selects the level and puts its message ahead of the status.
  if (err) {
    logger::Error(fmt::format("{} -{} {} {} {}b {:.0f}ms {} {} {}", clock, requestID, err.Message(), status, sizeText,
                              ms, url, label, r.Proto),
                  fields);
    return;
  }
  logger::Info(
      fmt::format("{} -{} {:<4} {}b {:.0f}ms {} {} {}", clock, requestID, status, sizeText, ms, url, label, r.Proto),
      fields);
}

http::Handler setRequestLogHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string id = newKSUID();
    logRequest("Frontend", id, "", r, 0, 0, {}, {});
    // Every reply names its request, and error documents repeat the header.
    http::HeaderSet(w.Headers(), "X-Amz-Request-Id", id);
    // The chain must write through lw; anything sent straight to w would be missing from the
    // closing entry.
    loggingResponseWriter lw(w);
    r.Ctx = Context::WithValue(r.Ctx, reqtrace::RequestIDKey, id);
    // The request's configuration reads see one look at the configuration log.
    r.Ctx = pdb::WithConfigReadScope(r.Ctx);
    auto start = std::chrono::steady_clock::now();
    next(lw, r);
    // The client has its whole reply before the line is written.
    if (auto* ender = dynamic_cast<ReplyEnder*>(&w)) ender->EndReply();
    // The chain never changes the method, URL or headers it logs.
    logRequest("Frontend", id, "", r, lw.status, lw.length, std::chrono::steady_clock::now() - start, lw.ReplyError());
  };
}

}  // namespace vorerero::cmd
