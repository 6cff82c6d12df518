// The client over its libcurl transport against a scripted server on
// loopback: kept-alive connections, streamed bodies both ways, cancelling
// in flight, redirects, region learning and bounded error bodies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "pkg/base/testing/trickle_reader.h"
#include "s3client/client.h"
#include "s3client/testing/fixture_server.h"

namespace s3client {
namespace {

using testing::FixtureReply;
using testing::FixtureRequest;
using testing::FixtureServer;
using vorerero::Context;
namespace io = vorerero::io;

// Path-style lookup keeps the bucket in the request path, which is why the handlers below match
// targets such as /bkt/moved.
Client newClient(const FixtureServer& server, std::string region = "us-east-1") {
  Options o{.Creds = credentials::NewStaticV4("AK", "SK", ""),
            .Region = std::move(region),
            .BucketLookup = BucketLookupType::BucketLookupPath};
  auto c = Client::New(server.Endpoint(), &o);
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

// Presetting BucketLocation spares the client a location lookup, so the request counts in these
// tests cover object requests. The test that wants the lookup clears the field.
requestMetadata object(std::string key) {
  requestMetadata m;
  m.BucketName = "bkt";
  m.ObjectName = std::move(key);
  m.BucketLocation = "us-east-1";
  return m;
}

// Since 7 and 26 share no factor, the letters run through the whole alphabet before they repeat
// (a, h, o, v, c, ...). Bytes that are lost, doubled or shifted then show up in a comparison,
// unless the shift is a multiple of 26.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(TransportTest, OneKeptAliveConnectionServesManyRequests) {
  FixtureServer server([](const FixtureRequest& r) { return FixtureReply{.Body = "reply to " + r.Target}; });
  Client c = newClient(server);
  for (int i = 0; i < 20; ++i) {
    auto resp = c.executeMethod(Context::Background(), "GET", object("k" + std::to_string(i)));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(*io::ReadAll(*resp->Body), "reply to /bkt/k" + std::to_string(i));
    ASSERT_FALSE(resp->Body->Close());
  }
  EXPECT_EQ(server.Requests(), 20);
  EXPECT_EQ(server.Connections(), 1);
  // Copies share the transport and its connection.
  Client copy = c;
  ASSERT_TRUE(copy.executeMethod(Context::Background(), "HEAD", object("h")));
  EXPECT_EQ(server.Connections(), 1);
}

TEST(TransportTest, BodiesStreamBothWays) {
  const std::string data = patterned(3 << 20);
  // The handler reports what arrived: 3145728 for a PUT with a declared length, and the same
  // number with " chunked" behind it when the length is unknown.
  FixtureServer server([&](const FixtureRequest& r) {
    if (r.Method == "PUT") return FixtureReply{.Body = std::to_string(r.Body.size()) + (r.Chunked ? " chunked" : "")};
    return FixtureReply{.Body = data};
  });
  Client c = newClient(server);
  struct Case {
    int64_t declared;
    std::string want;
  };
  // A declared length of -1 stands for an unknown one, which has to go out with chunked encoding.
  for (const Case& k : {Case{static_cast<int64_t>(data.size()), std::to_string(data.size())},
                        Case{-1, std::to_string(data.size()) + " chunked"}}) {
    vorerero::testing::TrickleReader body(data, 10007);
    requestMetadata m = object("up");
    m.ContentBody = &body;
    m.ContentLength = k.declared;
    auto resp = c.executeMethod(Context::Background(), "PUT", m);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(*io::ReadAll(*resp->Body), k.want);
  }
  // Taken before the GET below adds its own entry, so back() is the chunked PUT, the later of the
  // two uploads.
  const FixtureRequest put = server.Seen().back();
  EXPECT_EQ(put.Body, data);

  // A reply larger than the transport buffers, read in small pieces.
  auto resp = c.executeMethod(Context::Background(), "GET", object("down"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ContentLength, static_cast<int64_t>(data.size()));
  std::string got;
  char buf[1000];
  // A read of 0 bytes marks the end of the body. As 1000 does not divide 3145728, the loop also
  // meets a short piece on its way there.
  while (true) {
    auto n = resp->Body->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == data);
}

TEST(TransportTest, PutWithoutBodySendsLengthZero) {
  FixtureServer server([](const FixtureRequest&) { return FixtureReply{}; });
  Client c = newClient(server);
  io::StringReader empty("");
  requestMetadata m = object("e");
  // ContentLength is left unset although a reader is given. The request still has to announce a
  // length of zero instead of falling back to chunked encoding.
  m.ContentBody = &empty;
  ASSERT_TRUE(c.executeMethod(Context::Background(), "PUT", m));
  const FixtureRequest r = server.Seen().back();
  EXPECT_EQ(r.Headers.at("content-length"), "0");
  EXPECT_FALSE(r.Chunked);
  // libcurl adds Accept on its own, and Expect for some uploads; neither may reach the server.
  EXPECT_FALSE(r.Headers.contains("expect"));
  EXPECT_FALSE(r.Headers.contains("accept"));
}

// How a stalled reply is ended from outside the reading thread.
enum class Stopper { kCancelContext, kCloseBody, kCloseClient };

TEST(TransportTest, StalledTransfersEndFromOutsideAndLoseTheirConnection) {
  for (Stopper how : {Stopper::kCancelContext, Stopper::kCloseBody, Stopper::kCloseClient}) {
    FixtureServer server([](const FixtureRequest& r) {
      // Of the 1 MiB announced only 1000 bytes are sent. ReadFull takes exactly those, so the next
      // Read finds nothing and has to block.
      if (r.Target.ends_with("/stall")) return FixtureReply{.Body = std::string(1 << 20, 's'), .StallAfter = 1000};
      return FixtureReply{.Body = "ok"};
    });
    Client c = newClient(server);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto resp = c.executeMethod(how == Stopper::kCancelContext ? ctx : Context::Background(), "GET", object("stall"));
    ASSERT_TRUE(resp) << resp.error().Message();
    char buf[1000];
    ASSERT_EQ(*io::ReadFull(*resp->Body, buf), 1000u);

    std::thread stopper([&, how] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the reader block first
      switch (how) {
        case Stopper::kCancelContext:
          cancel();
          break;
        case Stopper::kCloseBody:
          (void)resp->Body->Close();
          break;
        case Stopper::kCloseClient:
          c.Close();
          break;
      }
    });
    auto n = resp->Body->Read(buf);  // blocks until stopped
    // Joined before the next fatal assertion can leave the test: destroying a std::thread that was
    // not joined terminates the process, and the lambda refers to locals of this iteration.
    stopper.join();
    ASSERT_FALSE(n);
    if (how == Stopper::kCancelContext) {
      EXPECT_EQ(n.error(), vorerero::ErrCanceled);
    }
    (void)resp->Body->Close();
    // The server is let go only after the read has ended, so the failure above can come from the
    // stopper and not from the server finishing its reply.
    server.Release();

    if (how == Stopper::kCloseClient) {
      EXPECT_FALSE(c.executeMethod(Context::Background(), "GET", object("after"))) << "a closed client sends nothing";
      continue;
    }
    auto next = c.executeMethod(Context::Background(), "GET", object("after"));
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(*io::ReadAll(*next->Body), "ok");
    // The first connection still had most of the 1 MiB outstanding, and a new request on it would
    // have read those bytes as its reply.
    EXPECT_EQ(server.Connections(), 2) << "the half-read connection was not reused";
  }
}

TEST(TransportTest, CancelWhileAwaitingTheReply) {
  // No reply headers are sent, so the cancellation has to interrupt executeMethod itself rather
  // than a body read.
  FixtureServer server([](const FixtureRequest&) { return FixtureReply{.StallHeaders = true}; });
  Client c = newClient(server);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (server.Requests() == 0) std::this_thread::yield();  // the request is at the server
    cancel();
  });
  auto resp = c.executeMethod(ctx, "GET", object("slow"));
  canceller.join();
  server.Release();
  ASSERT_FALSE(resp);
  // Is also accepts a wrapped ErrCanceled, unlike the plain comparison used above for a cancelled
  // body read.
  EXPECT_TRUE(vorerero::errors::Is(resp.error(), vorerero::ErrCanceled)) << resp.error().Message();
}

TEST(TransportTest, CancelledBeforeSending) {
  FixtureServer server([](const FixtureRequest&) { return FixtureReply{}; });
  Client c = newClient(server);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto resp = c.executeMethod(ctx, "GET", object("x"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(vorerero::errors::Is(resp.error(), vorerero::ErrCanceled)) << resp.error().Message();
  EXPECT_EQ(server.Requests(), 0);
}

TEST(TransportTest, ConnectionClosedByTheServer) {
  FixtureServer server([](const FixtureRequest&) { return FixtureReply{.Hangup = true}; });
  Client c = newClient(server);
  std::vector<std::string> errorsSeen;
  c.SetCallbacks(nullptr, nullptr, [&](const Error& e) { errorsSeen.push_back(e.Message()); });
  auto resp = c.executeMethod(Context::Background(), "GET", object("x"));
  ASSERT_FALSE(resp);
  const std::string url = "http://" + server.Endpoint() + "/bkt/x";
  EXPECT_EQ(resp.error().Message(), "Get \"" + url + "\": Connection closed by foreign host " + url + ". Retry again.");
  EXPECT_EQ(errorsSeen.size(), 1u);
}

TEST(TransportTest, RedirectsStayOnTheirHost) {
  FixtureServer other([](const FixtureRequest&) { return FixtureReply{.Body = "elsewhere"}; });
  // other is declared first because this handler refers to it; locals are destroyed in reverse
  // order, so it is still there while server runs.
  FixtureServer server([&](const FixtureRequest& r) {
    if (r.Target == "/bkt/moved") return FixtureReply{.Status = 302, .Headers = {{"Location", "/bkt/here"}}};
    if (r.Target == "/bkt/away") {
      return FixtureReply{.Status = 302, .Headers = {{"Location", "http://" + other.Endpoint() + "/bkt/x"}}};
    }
    return FixtureReply{.Body = "here"};
  });
  Client c = newClient(server);
  auto resp = c.executeMethod(Context::Background(), "GET", object("moved"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(*io::ReadAll(*resp->Body), "here");
  const FixtureRequest followed = server.Seen().back();
  EXPECT_EQ(followed.Target, "/bkt/here");
  EXPECT_TRUE(followed.Headers.contains("authorization")) << "same-host redirect keeps the headers";

  auto away = c.executeMethod(Context::Background(), "GET", object("away"));
  ASSERT_FALSE(away);
  EXPECT_NE(away.error().Message().find("redirect to another host " + other.Endpoint() + " refused"), std::string::npos)
      << away.error().Message();
  // The refusal happens before any contact, so the signed headers never leave for the second host.
  EXPECT_EQ(other.Requests(), 0);
  EXPECT_EQ(c.EndpointURL().Host, server.Endpoint());
}

TEST(TransportTest, FourHundredTeachesTheRegionOverTheWire) {
  FixtureServer server([](const FixtureRequest& r) {
    if (r.Target == "/bkt/?location=") return FixtureReply{.Body = "<LocationConstraint/>"};
    return FixtureReply{.Status = 400,
                        .Body = "<Error><Code>AuthorizationHeaderMalformed</Code><Region>eu-north-1</Region></Error>"};
  });
  Client c = newClient(server, "");
  requestMetadata m = object("o");
  // With no location given the client asks for it first. The object request then earns a 400
  // naming eu-north-1, and that region goes into the cache while the 400 itself is returned to the
  // caller.
  m.BucketLocation.clear();
  auto resp = c.executeMethod(Context::Background(), "GET", m);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 400);
  EXPECT_EQ(c.bucketLocCache().Get("bkt").first, "eu-north-1");
  ASSERT_TRUE(c.executeMethod(Context::Background(), "GET", m));
  const FixtureRequest last = server.Seen().back();
  // The credential scope of a Signature V4 header has the form date/region/service/aws4_request,
  // so this match proves that the second object request was signed for the learned region.
  EXPECT_NE(last.Headers.at("authorization").find("/eu-north-1/s3/aws4_request"), std::string::npos);
  EXPECT_EQ(server.Requests(), 3) << "one location request, two object requests";
}

TEST(TransportTest, ErrorBodiesAreBounded) {
  FixtureServer server([](const FixtureRequest&) {
    return FixtureReply{
        .Status = 503,
        .Body = "<Error><Code>SlowDown</Code><Message>" + std::string(3 << 20, 'x') + "</Message></Error>"};
  });
  Client c = newClient(server);
  io::StringWriter trace;
  c.TraceOn(&trace);
  auto resp = c.executeMethod(Context::Background(), "GET", object("o"));
  ASSERT_TRUE(resp);
  EXPECT_LT(trace.str().size(), kMaxErrorBody + 4096) << "the trace holds a bounded body";
  // Cut off at kMaxErrorBody, the XML lacks its closing tags and cannot be parsed as a whole. Code
  // therefore falls back to the status line and is not SlowDown.
  ErrorResponse e = httpRespToErrorResponse(&*resp, "bkt", "o");
  EXPECT_EQ(e.Code, "503 Service Unavailable");
  // The reply stays whole past the traced part: the bounded parse above
  // read its first kMaxErrorBody bytes, the rest follows.
  auto rest = io::ReadAll(*resp->Body);
  ASSERT_TRUE(rest);
  // The XML around the message adds 55 bytes to its 3 MiB, 37 before it and 18 after. What the
  // error parser consumed must be missing from rest, and nothing else.
  EXPECT_EQ(rest->size() + kMaxErrorBody, (3u << 20) + 55);
}

TEST(TransportTest, CookiesAreReplayedToTheSameSite) {
  FixtureServer server([](const FixtureRequest& r) {
    if (r.Target.ends_with("/login")) return FixtureReply{.Headers = {{"Set-Cookie", "session=abc; Path=/"}}};
    return FixtureReply{.Body = r.Headers.contains("cookie") ? r.Headers.at("cookie") : "none"};
  });
  Client c = newClient(server);
  // Copied before the login, so the cookie reaches this client only if both share one cookie
  // store; a store of its own would still be empty.
  Client copy = c;
  auto first = c.executeMethod(Context::Background(), "GET", object("login"));
  ASSERT_TRUE(first);
  closeResponse(&*first);
  auto second = copy.executeMethod(Context::Background(), "GET", object("next"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*io::ReadAll(*second->Body), "session=abc");
}

// A kept-alive connection that the server drops after reading a request:
// only a GET or HEAD without a body may go out again on a fresh
// connection; anything else reports the closed connection, so a POST or a
// DELETE never reaches the server twice.
TEST(TransportTest, DroppedKeptAliveConnectionRepeatsOnlyReads) {
  for (const std::string method : {"GET", "HEAD", "POST", "DELETE", "PUT"}) {
    std::atomic<bool> dropped{false};
    FixtureServer server([&](const FixtureRequest& r) {
      // Only the first /second request on connection 1 is dropped. The exchange runs last, so
      // other requests don't use up the single drop, and a repeat on connection 2 gets its ok.
      if (r.Target.ends_with("/second") && r.Connection == 1 && !dropped.exchange(true)) {
        return FixtureReply{.Hangup = true};
      }
      return FixtureReply{.Body = "ok"};
    });
    Client c = newClient(server);
    auto first = c.executeMethod(Context::Background(), "GET", object("first"));
    ASSERT_TRUE(first) << first.error().Message();
    closeResponse(&*first);
    io::StringReader body("payload");
    requestMetadata m = object("second");
    if (method == "PUT") {
      m.ContentBody = &body;
      m.ContentLength = 7;
    }
    auto second = c.executeMethod(Context::Background(), method, m);
    int sent = 0;
    // Counts arrivals at the server, the dropped one included: 2 means that the request was
    // repeated, 1 that it was not.
    for (const auto& r : server.Seen()) sent += r.Target.ends_with("/second") ? 1 : 0;
    if (method == "GET" || method == "HEAD") {
      ASSERT_TRUE(second) << method << ": " << second.error().Message();
      EXPECT_EQ(second->StatusCode, 200) << method;
      EXPECT_EQ(sent, 2) << method;
    } else {
      ASSERT_FALSE(second) << method << " was sent " << sent << " times";
      EXPECT_NE(second.error().Message().find("Connection closed by foreign host"), std::string::npos)
          << method << ": " << second.error().Message();
      EXPECT_EQ(sent, 1) << method;
    }
  }
}

// Dot segments are part of an object's name: the request goes to that
// object, not to the path they would resolve to.
TEST(TransportTest, DotSegmentsOfAKeyAreSentAsTheyAre) {
  // The reply echoes the target as received. libcurl removes dot segments from a URL by default,
  // which would turn /bkt/a/../b into /bkt/b, a different object.
  FixtureServer server([](const FixtureRequest& r) { return FixtureReply{.Body = r.Target}; });
  Client c = newClient(server);
  for (const std::string key : {"a/../b", "./c", "d/./e", "f/.."}) {
    auto resp = c.executeMethod(Context::Background(), "GET", object(key));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(*io::ReadAll(*resp->Body), "/bkt/" + key);
  }
}

// A body that ends before, or runs past, its declared length fails the
// request at once; the server never gets more bytes than were declared.
TEST(TransportTest, BodyLengthMustMatchTheDeclaredLength) {
  struct Case {
    std::string data;
    int64_t declared;
  };
  for (const Case& k : {Case{"four", 10}, Case{std::string(100000, 'x'), 4}, Case{"exactly", 7}}) {
    FixtureServer server([](const FixtureRequest& r) { return FixtureReply{.Body = std::to_string(r.Body.size())}; });
    Client c = newClient(server);
    io::StringReader body(k.data);
    requestMetadata m = object("len");
    m.ContentBody = &body;
    m.ContentLength = k.declared;
    const auto start = std::chrono::steady_clock::now();
    auto resp = c.executeMethod(Context::Background(), "PUT", m);
    // A short body sent unchecked would leave the server waiting for the missing bytes; the limit
    // of 10 seconds turns such a wait into a failure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (static_cast<int64_t>(k.data.size()) == k.declared) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(*io::ReadAll(*resp->Body), "7");
      continue;
    }
    ASSERT_FALSE(resp) << "declared " << k.declared << ", sent " << k.data.size();
    EXPECT_NE(resp.error().Message().find(fmt::format("http: ContentLength={} with Body length", k.declared)),
              std::string::npos)
        << resp.error().Message();
    // An overlong body may be cut at the declared length but not exceed it: for 100000 bytes
    // declared as 4, the server sees at most 4.
    for (const auto& r : server.Seen()) EXPECT_LE(static_cast<int64_t>(r.Body.size()), k.declared);
  }
}

// Through an HTTPS proxy the proxy's own answer to CONNECT is not the
// provider's reply: a tunnel that then fails is a failure, not a 200.
TEST(ProxyTest, TheTunnelAnswerIsNotTheReply) {
  FixtureServer proxy([](const FixtureRequest& r) {
    // CONNECT gets a 200 and then a closed connection, so the TLS handshake inside the tunnel must
    // fail.
    return FixtureReply{.Status = r.Method == "CONNECT" ? 200 : 500, .CloseAfter = true};
  });
  // Environment variables belong to the whole process. Those that could override or bypass
  // HTTPS_PROXY are cleared first, and HTTPS_PROXY is removed again before the assertions on the
  // outcome, since a failed ASSERT leaves the test at once.
  for (const char* v : {"https_proxy", "no_proxy", "NO_PROXY"}) unsetenv(v);
  setenv("HTTPS_PROXY", ("http://" + proxy.Endpoint()).c_str(), 1);
  Options o{.Creds = credentials::NewStaticV4("AK", "SK", ""),
            .Secure = true,
            .Region = "us-east-1",
            .BucketLookup = BucketLookupType::BucketLookupPath};
  auto c = Client::New("s3.example.invalid", &o);
  ASSERT_TRUE(c) << c.error().Message();
  auto resp = c->executeMethod(Context::Background(), "GET", object("o"));
  unsetenv("HTTPS_PROXY");
  ASSERT_EQ(proxy.Seen().size(), 1u);
  EXPECT_EQ(proxy.Seen().front().Method, "CONNECT");
  EXPECT_FALSE(resp) << "status " << resp->StatusCode;
}

TEST(ProxyTest, FromEnvironment) {
  struct Case {
    std::string url;
    std::string httpProxy, httpsProxy, noProxy;
    std::string want;
  };
  const Case cases[] = {
      {"http://example.com/", "proxy:3128", "", "", "http://proxy:3128"},
      {"https://example.com/", "proxy:3128", "", "", ""},
      {"https://example.com/", "", "https://sp:1", "", "https://sp:1"},
      {"http://127.0.0.1:9000/", "proxy:3128", "", "", ""},
      {"http://localhost:9000/", "proxy:3128", "", "", ""},
      {"http://a.internal.test/", "proxy:3128", "", "internal.test", ""},
      {"http://internal.test/", "proxy:3128", "", ".internal.test", ""},
      {"http://other.test/", "proxy:3128", "", "internal.test,foo", "http://proxy:3128"},
      {"http://x.test:8080/", "proxy:3128", "", "x.test:9090", "http://proxy:3128"},
      {"http://x.test/", "proxy:3128", "", "*", ""},
  };
  for (const auto& c : cases) {
    // Both spellings of each variable are cleared per row, so neither the caller's environment nor
    // the previous row leaks in.
    for (const char* v : {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"})
      unsetenv(v);
    if (!c.httpProxy.empty()) setenv("HTTP_PROXY", c.httpProxy.c_str(), 1);
    if (!c.httpsProxy.empty()) setenv("https_proxy", c.httpsProxy.c_str(), 1);
    if (!c.noProxy.empty()) setenv("NO_PROXY", c.noProxy.c_str(), 1);
    EXPECT_EQ(ProxyFromEnvironment(*http::ParseURL(c.url)), c.want) << c.url << " no_proxy=" << c.noProxy;
  }
  for (const char* v : {"HTTP_PROXY", "https_proxy", "NO_PROXY"}) unsetenv(v);
}

}  // namespace
}  // namespace s3client
