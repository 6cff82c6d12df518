// Upload and download throughput of 64 MiB objects through the client
// against a loopback server, beside curl's easy interface on the same
// server and data.
//   ./build/s3client/s3client_throughput_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/client.h"

namespace s3client {
namespace {

namespace io = vorerero::io;
constexpr size_t kSize = 64 << 20;

const std::string& object() {
  static const std::string data = [] {
    std::string d(kSize, '\0');
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 2654435761u >> 13);
    return d;
  }();
  return data;
}

// Keeps connections alive; a PUT's body is read and dropped, a GET gets the
// object. Nothing is stored, so the server costs little beside the client.
class sinkServer {
 public:
  sinkServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    (void)::listen(fd_, 16);
    std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] { serve(c); }).detach();
      }
    }).detach();
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static void serve(int c) {
    std::string buf;
    std::vector<char> tmp(1 << 20);
    while (true) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp.data(), tmp.size(), 0);
        if (n <= 0) return (void)::close(c);
        buf.append(tmp.data(), static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const bool get = head.starts_with("get ");
      if (head.find("transfer-encoding: chunked") != std::string::npos) {
        // Chunked bodies: read chunk sizes and skip the data.
        while (true) {
          size_t eol;
          while ((eol = buf.find("\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, tmp.data(), tmp.size(), 0);
            if (n <= 0) return (void)::close(c);
            buf.append(tmp.data(), static_cast<size_t>(n));
          }
          size_t size = std::strtoul(buf.c_str(), nullptr, 16);
          buf.erase(0, eol + 2);
          if (!skip(c, buf, size + 2, tmp)) return (void)::close(c);
          if (size == 0) break;
        }
      } else if (size_t cl = head.find("content-length: "); cl != std::string::npos) {
        if (!skip(c, buf, std::strtoull(head.c_str() + cl + 16, nullptr, 10), tmp)) return (void)::close(c);
      }
      std::string reply =
          "HTTP/1.1 200 OK\r\nETag: \"e\"\r\nLast-Modified: Mon, 02 Jan 2006 15:04:05 GMT\r\n"
          "Content-Length: " +
          std::to_string(get ? kSize : 0) + "\r\n\r\n";
      if (!send(c, reply) || (get && !send(c, object()))) return (void)::close(c);
    }
  }
  static bool skip(int c, std::string& buf, size_t n, std::vector<char>& tmp) {
    size_t have = std::min(n, buf.size());
    buf.erase(0, have);
    n -= have;
    while (n > 0) {
      ssize_t got = ::recv(c, tmp.data(), std::min(tmp.size(), n), 0);
      if (got <= 0) return false;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static bool send(int c, std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::send(c, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  int fd_;
  int port_ = 0;
};

sinkServer& server() {
  static sinkServer s;
  return s;
}

Client client() {
  Options o{.Creds = credentials::NewStaticV4("AK", "SK", ""),
            .Region = "us-east-1",
            .BucketLookup = BucketLookupType::BucketLookupPath};
  Client c = *Client::New(server().Endpoint(), &o);
  c.bucketLocCache().Set("bkt", "us-east-1");
  return c;
}

void done(benchmark::State& state) { state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize)); }

// mode 0: digests supplied (streamed); 1: the client hashes the body first.
void BM_ClientPutSingle(benchmark::State& state) {
  Client c = client();
  static const std::string md5 = vorerero::encoding::Base64Encode(vorerero::digest::MD5(object()));
  static const std::string sha = vorerero::encoding::HexEncode(vorerero::digest::SHA256(object()));
  for (auto _ : state) {
    io::SpanReader body{std::string_view(object())};
    auto r = state.range(0) == 0 ? c.PutSingleObject("bkt", "key", body, md5, sha, kSize, {})
                                 : c.PutSingleObject("bkt", "key", body, "", "", kSize, {});
    if (!r) return state.SkipWithError(r.error().Message().c_str());
  }
  done(state);
}
BENCHMARK(BM_ClientPutSingle)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ClientPutChunked(benchmark::State& state) {
  Client c = client();
  for (auto _ : state) {
    io::SpanReader body{std::string_view(object())};
    auto r = c.PutChunkedObject(vorerero::Context::Background(), "bkt", "key", {}, body, kSize, {});
    if (!r) return state.SkipWithError(r.error().Message().c_str());
  }
  done(state);
}
BENCHMARK(BM_ClientPutChunked)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ClientGet(benchmark::State& state) {
  Client c = client();
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    auto r = c.GetObjectWithRange("bkt", "key", {});
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    size_t total = 0;
    while (auto n = r->Body->Read(buf)) {
      if (*n == 0) break;
      total += *n;
    }
    (void)r->Body->Close();
    if (total != kSize) return state.SkipWithError("short read");
  }
  done(state);
}
BENCHMARK(BM_ClientGet)->UseRealTime()->Unit(benchmark::kMillisecond);

struct curlBody {
  size_t pos = 0;
};
size_t readBody(char* buf, size_t size, size_t n, void* p) {
  auto* b = static_cast<curlBody*>(p);
  size_t take = std::min(size * n, kSize - b->pos);
  std::memcpy(buf, object().data() + b->pos, take);
  b->pos += take;
  return take;
}
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_CurlPut(benchmark::State& state) {
  CURL* e = curl_easy_init();
  const std::string url = "http://" + server().Endpoint() + "/bkt/key";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &readBody);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kSize));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
  curl_slist* h = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  for (auto _ : state) {
    curlBody b;
    curl_easy_setopt(e, CURLOPT_READDATA, &b);
    if (CURLcode rc = curl_easy_perform(e); rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  done(state);
}
BENCHMARK(BM_CurlPut)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlGet(benchmark::State& state) {
  CURL* e = curl_easy_init();
  const std::string url = "http://" + server().Endpoint() + "/bkt/key";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
  for (auto _ : state) {
    if (CURLcode rc = curl_easy_perform(e); rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
  curl_easy_cleanup(e);
  done(state);
}
BENCHMARK(BM_CurlGet)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace s3client
