// Requests per second over one kept-alive loopback connection: the client
// (signing, building, sending, reading the reply), its transport alone, and
// curl's own easy interface on the same server as the baseline.
//   ./build/s3client/s3client_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "s3client/client.h"
#include "s3client/testing/fixture_server.h"

namespace s3client {
namespace {

using testing::FixtureReply;
using testing::FixtureRequest;
using testing::FixtureServer;
namespace io = vorerero::io;

// The first benchmark to ask starts this server and the others share it, so its connection count
// keeps growing from one to the next.
FixtureServer& server() {
  static FixtureServer s([](const FixtureRequest&) { return FixtureReply{.Body = std::string(256, 'r')}; });
  return s;
}

// Since the server outlives a single run, before has to be taken ahead of the timed loop: with 5
// connections then and 6 now the counter shows 1, which means the whole run opened one connection.
void reportConnections(benchmark::State& state, int before) {
  state.counters["connections"] = server().Connections() - before;
  state.SetItemsProcessed(state.iterations());
}

void BM_ClientSignedGet(benchmark::State& state) {
  Options o{.Creds = credentials::NewStaticV4("AK", "SK", ""),
            .Region = "us-east-1",
            .BucketLookup = BucketLookupType::BucketLookupPath};
  Client c = *Client::New(server().Endpoint(), &o);
  requestMetadata m;
  m.BucketName = "bkt";
  m.ObjectName = "key";
  m.BucketLocation = "us-east-1";
  const int before = server().Connections();
  for (auto _ : state) {
    auto resp = c.executeMethod(vorerero::Context::Background(), "GET", m);
    if (!resp) {
      state.SkipWithError(resp.error().Message().c_str());
      break;
    }
    // The reply is drained before it is closed, because a half-read connection can't serve the
    // next iteration and reconnecting would enter the measurement.
    benchmark::DoNotOptimize(io::ReadAll(*resp->Body));
    (void)resp->Body->Close();
  }
  reportConnections(state, before);
}
BENCHMARK(BM_ClientSignedGet)->UseRealTime();

void BM_TransportGet(benchmark::State& state) {
  auto transport = DefaultTransport(false);
  http::Request req;
  req.Url = *http::ParseURL("http://" + server().Endpoint() + "/bkt/key");
  const int before = server().Connections();
  for (auto _ : state) {
    auto resp = transport->RoundTrip(req);
    if (!resp) {
      state.SkipWithError(resp.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(io::ReadAll(*resp->Body));
    (void)resp->Body->Close();
  }
  reportConnections(state, before);
}
BENCHMARK(BM_TransportGet)->UseRealTime();

// libcurl takes a return value other than size * n as a write error and aborts the transfer, so
// all bytes are reported as consumed.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_CurlEasyGet(benchmark::State& state) {
  CURL* e = curl_easy_init();
  const std::string url = "http://" + server().Endpoint() + "/bkt/key";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  const int before = server().Connections();
  // One handle serves every iteration, since libcurl keeps the open connection with the handle.
  for (auto _ : state) {
    if (CURLcode rc = curl_easy_perform(e); rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
  curl_easy_cleanup(e);
  reportConnections(state, before);
}
BENCHMARK(BM_CurlEasyGet)->UseRealTime();

}  // namespace
}  // namespace s3client
