/*
 * Sends objects to an extraction server over HTTP and turns its replies into metadata and text.
 * The three Parse methods and CheckConnectivity all go through exchange, which borrows a curl
 * handle, streams the object through the callbacks and returns status and body. The callers then
 * judge the status and pass the body to a parser. The handles wait in a list under a mutex between
 * requests, so connections are reused and several threads can send at once.
 */
#include "pkg/edp/tika_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vorerero::edp {

namespace {

// The text of a document of at most 128,000,000 bytes, as JSON, stays well
// below this; a larger reply is the server's fault.
constexpr size_t kMaxReplyBytes = size_t(512) << 20;

// Lives in exchange's frame and reaches the callbacks as a bare pointer. They can only answer curl
// with a number, so the real cause of a stop is kept here for exchange to report.
struct transfer {
  transfer(const Context& c, io::Reader* b) : ctx(&c), body(b) {}
  const Context* ctx;
  io::Reader* body;
  Error readError;
  std::string reply;
  bool tooLarge = false;
};

size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<transfer*>(p);
  if (t->ctx->Done()) return CURL_READFUNC_ABORT;
  auto got = t->body->Read(std::span<char>(buf, size * n));
  if (!got) {
    t->readError = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;  // 0 ends the chunked body
}

size_t onWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<transfer*>(p);
  // Checked before appending, so the reply never grows past the limit. Taking fewer bytes than
  // offered makes curl end the transfer.
  if (t->reply.size() + size * n > kMaxReplyBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->reply.append(data, size * n);
  return size * n;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result aborts the transfer. curl calls this while no data moves too, so a cancelled
  // context also ends a stalled request.
  return static_cast<transfer*>(p)->ctx->Done() ? 1 : 0;
}

bool unsupportedType(long status) { return status == 415 || status == 422; }

Error statusError(long status) { return errors::Errorf("response code {}", status); }

Metadata tikaError(long status) { return {{"Tika-Error", {std::to_string(status)}}}; }

void unquote(std::string& s) {
  // Strips one pair at most; the size check keeps a lone quote from counting as both ends.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
}

}  // namespace

// Reads one label and value per line and skips lines without exactly one comma:
// "Content-Type","text/plain" gives Content-Type with text/plain. A repeated label keeps its last
// value.
Metadata parseMetaReply(std::string_view body) {
  Metadata md;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    // After the last line this is size + 1, which ends the loop.
    start = end + 1;
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos) continue;
    std::string label(line.substr(0, comma)), value(line.substr(comma + 1));
    // Tested before the quotes come off, so a value written as "" is kept as an empty string.
    if (label.empty() || value.empty()) continue;
    unquote(label);
    unquote(value);
    md[label] = {value};
  }
  return md;
}

// Returns the first document's metadata and text, but checks them all: a bad field in a later
// document fails the whole reply.
Result<std::pair<Metadata, Texts>> parseRecursiveMetaReply(std::string_view body) {
  // With exceptions off, bad JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Unexpected(errors::New("tika: the reply is not a JSON array"));
  std::vector<Metadata> documents;
  for (const auto& doc : j) {
    if (!doc.is_object()) return Unexpected(errors::New("tika: a document of the reply is not an object"));
    Metadata md;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // Creates the entry at once, so a field with an empty array stays as a label without values.
      std::vector<std::string>& values = md[it.key()];
      if (it->is_string()) {
        values.push_back(it->get<std::string>());
        continue;
      }
      bool texts = it->is_array();
      if (texts) {
        for (const auto& v : *it) {
          if (!v.is_string()) {
            texts = false;
            break;
          }
          values.push_back(v.get<std::string>());
        }
      }
      if (!texts) return Unexpected(errors::Errorf("tika: field \"{}\" holds no text", it.key()));
    }
    documents.push_back(std::move(md));
  }
  if (documents.empty()) return std::pair<Metadata, Texts>();
  Metadata& first = documents.front();
  Texts texts;
  if (auto it = first.find("X-TIKA:content"); it != first.end()) {
    texts = std::move(it->second);
    // The content is handed back as texts and must not show up among the metadata as well.
    first.erase(it);
  }
  return std::pair<Metadata, Texts>(std::move(first), std::move(texts));
}

TikaClient::TikaClient(std::string baseURL, TikaClientOptions options)
    : baseURL_(std::move(baseURL)), options_(options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TikaClient::~TikaClient() {
  // Only waiting handles are freed here, so no request may still be running when the client is
  // destroyed.
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

Result<TikaClient::reply> TikaClient::exchange(const Context& ctx, const std::string& path, io::Reader* body) {
  VORERERO_RETURN_IF_ERROR(ctx.Err());
  CURL* e = nullptr;
  {
    // The lock covers only the list. A curl handle serves one transfer at a time, so each request
    // takes one out, and a new one is made when none is waiting.
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      e = static_cast<CURL*>(idle_.back());
      idle_.pop_back();
    }
  }
  if (!e) e = curl_easy_init();
  if (!e) return Unexpected(errors::New("tika: can not make a request"));
  transfer t(ctx, body);
  const std::string url = baseURL_ + path;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which is not sound with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // the extraction server is reached directly
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(options_.ConnectTimeout.count()));
  // Idle: less than one byte a second for the whole idle time.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // curl counts this in whole seconds and takes 0 as off, so 500 ms becomes 1 and not 0.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, long(options_.IdleTimeout.count() / 1000)));
  const std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    // 0 would mean no limit, and a deadline just passed gives a negative number; both become 1 ms.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, long(left.count())));
  }
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // No header of our own: curl's Accept and Expect are taken off too (a
  // server that never sends "100 Continue" would cost a second per object).
  curl_slist* headers = curl_slist_append(nullptr, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);  // no size: chunked
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
  }
  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_reset(e);  // drops the pointers into this frame; keeps the connection
  curl_slist_free_all(headers);
  {
    std::lock_guard lock(mu_);
    // Returned only after the reset, since another thread may take the handle at once.
    idle_.push_back(e);
  }
  if (rc != CURLE_OK) {
    // The order decides which cause is reported. The context comes first because the callbacks
    // stop the transfer on its behalf and curl then reports a mere abort; the reader's error and
    // the size limit come before curl's own text for the same reason.
    if (ctx.Done()) return Unexpected(ctx.Err());
    // curl's own clock may end the transfer a moment before the context's.
    if (deadline && Context::Clock::now() + std::chrono::milliseconds(50) >= *deadline) {
      return Unexpected(ErrDeadlineExceeded);
    }
    if (t.readError) return Unexpected(t.readError);
    if (t.tooLarge) return Unexpected(errors::New("tika: the reply is too large"));
    return Unexpected(errors::Errorf("tika: {} {}: {}", body ? "PUT" : "GET", url,
                                     errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  // Any HTTP status counts as success here; the callers decide what it means.
  return reply{.status = status, .body = std::move(t.reply)};
}

Error TikaClient::CheckConnectivity(const Context& ctx) {
  // The version is one short line: a server that does not give it within
  // the connect time is not one to start with (the idle time, meant for
  // documents, would hold the start-up for minutes).
  auto [bounded, cancel] = Context::WithTimeout(ctx, options_.ConnectTimeout);
  auto r = exchange(bounded, "/version", nullptr);
  cancel();
  if (!r) return r.error();
  if (r->status != 200) return statusError(r->status);
  return {};
}

Result<Metadata> TikaClient::ParseTopMetadata(const Context& ctx, io::Reader& object) {
  VORERERO_TRY(reply r, exchange(ctx, "/meta", &object));
  // A type the server can not handle is a result, not a failure: status 415 gives the metadata
  // Tika-Error with the value "415".
  if (unsupportedType(r.status)) return tikaError(r.status);
  if (r.status != 200) return Unexpected(statusError(r.status));
  return parseMetaReply(r.body);
}

Result<Texts> TikaClient::ParseTopContent(const Context& ctx, io::Reader& object) {
  VORERERO_TRY(reply r, exchange(ctx, "/tika", &object));
  // No text at all, unlike an empty reply with status 200, which gives one empty text.
  if (unsupportedType(r.status)) return Texts();
  if (r.status != 200) return Unexpected(statusError(r.status));
  return Texts{std::move(r.body)};
}

Result<std::pair<Metadata, Texts>> TikaClient::ParseTopMetadataAndContent(const Context& ctx, io::Reader& object) {
  VORERERO_TRY(reply r, exchange(ctx, fmt::format("/rmeta/{}", "text"), &object));
  if (unsupportedType(r.status)) return std::pair<Metadata, Texts>(tikaError(r.status), Texts());
  if (r.status != 200) return Unexpected(statusError(r.status));
  return parseRecursiveMetaReply(r.body);
}

}  // namespace vorerero::edp
