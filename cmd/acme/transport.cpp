/*
 * Sends the ACME client's GET, HEAD and POST requests over HTTPS through one libcurl handle and
 * returns status, headers and body as an HTTPReply. Do() resets the handle, sets the options anew
 * and runs the transfer under a mutex, so calls through one transport run one at a time. During
 * the transfer libcurl calls collectHeader and collectBody to fill the reply and checkCancelled to
 * learn whether to stop. Do() then sorts the outcome: cancellation first, an overlong body next,
 * other libcurl failures last.
 */
#include "cmd/acme/transport.h"

#include <curl/curl.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "pkg/base/ascii.h"

namespace vorerero::acme {

std::string HTTPReply::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (ascii::EqualFold(k, name)) return v;
  }
  return {};
}

namespace {

// Directory, order and certificate replies are a few KiB: a reply past
// this is refused rather than held in memory.
constexpr size_t kMaxReplyBody = 1 << 20;

struct bodySink {
  std::string* body;
  bool tooLong = false;
};

size_t collectBody(char* p, size_t size, size_t n, void* out) {
  auto* sink = static_cast<bodySink*>(out);
  // The body never grows past the limit, so the subtraction cannot wrap below zero. With 1048000
  // bytes held there is room for 576: a chunk of 576 is kept, one of 577 is refused whole.
  if (size * n > kMaxReplyBody - sink->body->size()) {
    sink->tooLong = true;
    return 0;  // fails the transfer
  }
  sink->body->append(p, size * n);
  return size * n;
}

// Non-zero aborts the transfer: a cancelled context (the manager stopping)
// does not wait for the request's timeout.
int checkCancelled(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

size_t collectHeader(char* p, size_t size, size_t n, void* out) {
  std::string_view line(p, size * n);
  auto* reply = static_cast<HTTPReply*>(out);
  // A new status line (after a 100 Continue, or a redirect) starts over.
  if (line.starts_with("HTTP/")) reply->Headers.clear();
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Cut at the first colon only, so a value with colons of its own, such as a URL, stays whole.
    // The blank line that ends the headers has no colon and adds no entry.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    reply->Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The bundle libcurl trusts when told nothing else.
std::string defaultCAFile(CURL* easy) {
  char* path = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) return path;
  return "/etc/ssl/certs/ca-certificates.crt";
}

class curlTransport final : public Transport {
 public:
  explicit curlTransport(std::string caFile) : caFile_(std::move(caFile)), easy_(curl_easy_init()) {}
  ~curlTransport() override { curl_easy_cleanup(easy_); }
  curlTransport(const curlTransport&) = delete;
  curlTransport& operator=(const curlTransport&) = delete;

  Result<HTTPReply> Do(const Context& ctx, std::string_view method, const std::string& url,
                       const std::string& body) override {
    std::lock_guard lock(mu_);
    if (easy_ == nullptr) return Unexpected(errors::New("acme: libcurl could not be initialised"));
    // Drops the last call's options, such as NOBODY after a HEAD and the pointers to that call's
    // locals, but keeps the open connection.
    curl_easy_reset(easy_);
    HTTPReply reply;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, "vorerero-acme");
    long timeoutMs = 30000;
    if (auto d = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
      // libcurl takes 0 as no timeout, hence the floor of 1: a deadline 5 ms past gives 1, one
      // 1500 ms off gives 1500, one a minute off gives 30000.
      timeoutMs = std::clamp<long>(static_cast<long>(left.count()), 1, timeoutMs);
    }
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, checkCancelled);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &ctx);
    // The system's roots stay trusted beside the extra file: one bundle
    // of both, made once.
    if (!caFile_.empty()) {
      // The blob takes the place of the default bundle, so the roots must be in it too. The
      // newline keeps the two files' PEM lines apart and means a built bundle is never empty, so
      // the files are read once. libcurl reads bundle_ in place: it must not change during the
      // transfer.
      if (bundle_.empty()) bundle_ = readFile(defaultCAFile(easy_)) + "\n" + readFile(caFile_);
      curl_blob blob{.data = bundle_.data(), .len = bundle_.size(), .flags = CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collectBody);
    bodySink sink{.body = &reply.Body};
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &reply);
    struct curl_slist* headers = nullptr;
    if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      headers = curl_slist_append(headers, "Content-Type: application/jose+json");
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      // libcurl keeps the pointer and makes no copy: body has to live until curl_easy_perform
      // returns.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // A header without a value is removed; libcurl would otherwise send Expect: 100-continue with
    // larger POSTs and wait for the server's go-ahead.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(easy_);
    curl_slist_free_all(headers);
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Unexpected(ctx.Err());
    // Tested before rc, which would only say that writing failed.
    if (sink.tooLong) {
      return Unexpected(errors::Errorf("acme: {} {}: the reply is longer than {} bytes", method, url, kMaxReplyBody));
    }
    if (rc != CURLE_OK) return Unexpected(errors::Errorf("acme: {} {}: {}", method, url, curl_easy_strerror(rc)));
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply.Status);
    return reply;
  }

 private:
  const std::string caFile_;
  std::mutex mu_;  // guards easy_, bundle_
  std::string bundle_;
  CURL* easy_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(std::string caFile) {
  return std::make_shared<curlTransport>(std::move(caFile));
}

}  // namespace vorerero::acme
