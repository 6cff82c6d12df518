// The listener and its retry timer against the scripted fixture server:
// what each kind of line and reply delivers, when it connects again, and
// that no task stays behind once the consumer lets go or cancels.
#include "s3client/notification_listener.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "s3client/testing/fixture_server.h"

namespace s3client {
namespace {

using namespace std::chrono_literals;
using testing::FixtureReply;
using testing::FixtureRequest;
using testing::FixtureServer;
using vorerero::Context;

Client newClient(const std::string& endpoint) {
  Options o{.Creds = credentials::NewStaticV4("AK", "SK", ""), .BucketLookup = BucketLookupType::BucketLookupPath};
  auto c = Client::New(endpoint, &o);
  EXPECT_TRUE(c) << c.error().Message();
  c->bucketLocCache().Set("bkt", "us-east-1");
  return *c;
}

// Fast reconnection for the tests: 1 ms, 2 ms, ... at most 4 ms.
const listenSettings kFast{.unit = 1ms, .cap = 4ms, .jitter = 0};

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Waits (bounded) until the process is back to n threads.
bool threadsBackTo(int n) {
  for (int i = 0; i < 500 && threadCount() > n; ++i) std::this_thread::sleep_for(10ms);
  return threadCount() <= n;
}

const std::string kEvent = R"({"Records":[{"eventName":"s3:ObjectCreated:Put","s3":{"object":{"key":"k"}}}]})";

TEST(NotificationListenerTest, LinesBecomeEventsAndEndedStreamsReconnect) {
  const std::string longLine(4 << 20, 'x');
  std::atomic<int> attempt{0};
  FixtureServer server([&](const FixtureRequest&) {
    switch (attempt++) {
      case 0:
        return FixtureReply{.Body = kEvent + "\r\n\n  \r\n{}\n" + kEvent};  // the last line lacks its end
      case 1:
        return FixtureReply{.Body = "not json\n" + kEvent + "\n"};
      case 2:
        return FixtureReply{.Body = longLine + "\n"};
      default:
        return FixtureReply{.Status = 403, .Body = "<Error><Code>AccessDenied</Code></Error>"};
    }
  });
  Client c = newClient(server.Endpoint());
  auto l = listenBucketNotification(c, Context::Background(), "bkt", "p/", ".jpg",
                                    {"s3:ObjectCreated:*", "s3:ObjectRemoved:*"}, kFast);
  std::vector<notification::Info> got;
  while (auto info = l->Recv()) got.push_back(std::move(*info));

  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].Records.at(0).S3.Object.Key, "k");  // blank lines skipped
  EXPECT_TRUE(got[1].Records.empty());                 // "{}"
  EXPECT_FALSE(got[1].Err);
  EXPECT_EQ(got[2].Records.size(), 1u);
  EXPECT_TRUE(got[3].Err);  // "not json" ends that attempt: its event is never read
  EXPECT_NE(got[4].Err.Message().find("too long"), std::string::npos) << got[4].Err.Message();
  EXPECT_EQ(ToErrorResponse(got[5].Err).Code, "AccessDenied");
  EXPECT_EQ(ToErrorResponse(got[5].Err).StatusCode, 403);

  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 4u);  // no attempt after the refusal
  EXPECT_EQ(seen[0].Method, "GET");
  EXPECT_EQ(seen[0].Target,
            "/bkt/?events=s3%3AObjectCreated%3A%2A&events=s3%3AObjectRemoved%3A%2A&prefix=p%2F"
            "&suffix=.jpg");
}

TEST(NotificationListenerTest, ServiceWideListeningAndQueryWithoutEvents) {
  FixtureServer server([](const FixtureRequest&) { return FixtureReply{.Status = 404}; });
  Client c = newClient(server.Endpoint());
  auto l = c.ListenNotification(Context::Background(), "", "", {});
  auto info = l->Recv();
  ASSERT_TRUE(info);
  EXPECT_EQ(ToErrorResponse(info->Err).StatusCode, 404);
  EXPECT_FALSE(l->Recv());
  ASSERT_EQ(server.Seen().size(), 1u);
  EXPECT_EQ(server.Seen()[0].Target, "/?prefix=&suffix=");
}

TEST(NotificationListenerTest, RefusalsBeforeAnyRequest) {
  FixtureServer server([](const FixtureRequest&) { return FixtureReply{}; });
  struct Case {
    std::string endpoint, bucket;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {server.Endpoint(), "a", 400, ""},  // the name check's plain error
      {"s3.amazonaws.com", "bkt", 501, "APINotSupported"},
      {"storage.googleapis.com", "bkt", 501, "APINotSupported"},
  };
  for (const Case& k : cases) {
    Client c = newClient(k.endpoint);
    auto l = c.ListenBucketNotification(Context::Background(), k.bucket, "", "", {});
    auto info = l->Recv();
    ASSERT_TRUE(info) << k.endpoint;
    ASSERT_TRUE(info->Err) << k.endpoint;
    if (k.code.empty()) {
      EXPECT_EQ(info->Err.Message(), "Bucket name cannot be shorter than 3 characters");
    } else {
      ErrorResponse e = ToErrorResponse(info->Err);
      EXPECT_EQ(e.StatusCode, k.status);
      EXPECT_EQ(e.Code, k.code);
      EXPECT_EQ(e.RequestID, "dezod");
    }
    EXPECT_FALSE(l->Recv()) << k.endpoint << ": closed after the failure";
  }
  EXPECT_EQ(server.Requests(), 0);
}

TEST(NotificationListenerTest, TimerDelaysDoubleUpToTheCap) {
  lockedRandSource random(1);
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> slept;
  auto [done, stop] = Context::WithCancel(Context::Background());
  retryTimer t = newRetryTimerContinous(1s, 30s, 0, done, random, [&](const Context&, std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    slept.push_back(d);
  });
  for (int64_t want = 0; want < 7; ++want) EXPECT_EQ(t.attempts->Recv(), want);
  stop();
  // The fake sleep returns at once, so the next attempt may already be on
  // its way when done ends: at most that one, then the channel closes.
  if (auto late = t.attempts->Recv()) EXPECT_EQ(*late, 7);
  EXPECT_FALSE(t.attempts->Recv()) << "closed once done ends";
  t.task.join();
  std::lock_guard lock(mu);
  ASSERT_GE(slept.size(), 6u);
  const std::vector<std::chrono::nanoseconds> want = {2s, 4s, 8s, 16s, 30s, 30s};
  EXPECT_EQ(std::vector(slept.begin(), slept.begin() + 6), want);

  EXPECT_EQ(retryDelay(40, 1ns, std::chrono::nanoseconds(INT64_MAX), 0, random), std::chrono::nanoseconds(1 << 30));
  EXPECT_EQ(retryDelay(3, 1s, 30s, -1, random), 8s);
  for (int i = 0; i < 100; ++i) {
    random.Seed(uint64_t(i));
    const auto full = retryDelay(3, 1s, 30s, 1, random);
    random.Seed(uint64_t(i));
    EXPECT_EQ(retryDelay(3, 1s, 30s, 5, random), full) << "a jitter above 1 acts as 1";
    EXPECT_GE(full, 1ns);
    EXPECT_LE(full, 8s);
  }
}

TEST(NotificationListenerTest, TheTimersSleepEndsWithDone) {
  lockedRandSource random(1);
  auto [done, stop] = Context::WithCancel(Context::Background());
  retryTimer t = newRetryTimerContinous(1h, 1h, 0, done, random);
  EXPECT_EQ(t.attempts->Recv(), 0);  // now it sleeps an hour
  stop();
  t.task.join();  // at once, not after the hour
  EXPECT_FALSE(t.attempts->Recv());
}

// Between attempts the listener waits out the timer's delay; ending the
// context or destroying the listener there must not wait for it.
TEST(NotificationListenerTest, AListenerWaitingForItsNextAttemptEndsAtOnce) {
  const listenSettings slow{.unit = 1h, .cap = 1h, .jitter = 0};
  FixtureServer server([](const FixtureRequest&) { return FixtureReply{.Body = kEvent + "\n"}; });
  Client c = newClient(server.Endpoint());
  for (bool cancelFirst : {false, true}) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto l = listenBucketNotification(c, ctx, "bkt", "", "", {}, slow);
    auto info = l->Recv();
    ASSERT_TRUE(info);
    ASSERT_FALSE(info->Err) << info->Err.Message();
    // The stream has ended: the timer now sleeps an hour before attempt 1.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    if (cancelFirst) {
      cancel();
      while (l->Recv()) {
      }
    }
    l.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "cancel first: " << cancelFirst;
  }
}

// A stream that never ends: many events, then it stalls.
FixtureReply endlessStream() {
  std::string body;
  for (int i = 0; i < 50; ++i) body += kEvent + "\n";
  return FixtureReply{.Body = body + "{", .StallAfter = static_cast<long>(body.size())};
}

// A server whose first reply refuses and whose later ones stream, and the
// thread count once a first listener has come and gone (the transport's
// and the server's threads included).
struct streamingServer {
  std::atomic<int> requests{0};
  FixtureServer server{
      [this](const FixtureRequest&) { return requests++ == 0 ? FixtureReply{.Status = 404} : endlessStream(); }};
  Client client = newClient(server.Endpoint());
  int Baseline() {
    auto warmUp = client.ListenBucketNotification(Context::Background(), "bkt", "", "", {});
    while (warmUp->Recv()) {
    }
    return threadCount();
  }
};

TEST(NotificationListenerTest, AConsumerThatLetsGoLeavesNoThreadBehind) {
  streamingServer s;
  Client& c = s.client;
  FixtureServer& server = s.server;
  const int before = s.Baseline();
  {
    auto l = c.ListenBucketNotification(Context::Background(), "bkt", "", "", {});
    auto info = l->Recv();
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->Err) << info->Err.Message();
    // The listener now waits on the consumer, which goes away.
  }
  server.Release();
  EXPECT_TRUE(threadsBackTo(before)) << threadCount() << " threads, " << before << " before";
}

TEST(NotificationListenerTest, CancellationEndsBothTasksAtOnce) {
  streamingServer s;
  Client& c = s.client;
  FixtureServer& server = s.server;
  const int before = s.Baseline();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto l = c.ListenBucketNotification(ctx, "bkt", "", "", {});
  for (int i = 0; i < 50; ++i) {
    auto info = l->Recv();
    ASSERT_TRUE(info);
    ASSERT_FALSE(info->Err) << info->Err.Message();
  }
  // The stream now stalls mid-line; ending the context ends the read.
  cancel();
  while (l->Recv()) {
  }
  l->Stop();
  server.Release();
  EXPECT_TRUE(threadsBackTo(before)) << threadCount() << " threads, " << before << " before";
}

}  // namespace
}  // namespace s3client
