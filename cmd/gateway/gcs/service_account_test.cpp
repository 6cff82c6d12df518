/*
 * Runs TokenSource against an in-memory transport and a clock the tests move by hand, so neither a
 * network nor real token lifetimes take part. The endpoint numbers its tokens by call, so the text
 * of a token tells which fetch earned it. A test that needs a fetch in flight stalls the endpoint,
 * starts a call on another thread and waits until the endpoint has counted it; only then does it
 * make the competing calls. Releasing the endpoint lets the first call finish and hand over its
 * token.
 */
#include "cmd/gateway/gcs/service_account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "cmd/gateway/gcs/testing/fake_gcs.h"

namespace vorerero::cmd::gcs {
namespace {

namespace http = s3client::http;
using std::chrono::seconds;

// A token endpoint that issues "t1", "t2", ... good for an hour, and can be
// made to stall (until released) or to refuse.
class TokenEndpoint final : public http::RoundTripper {
 public:
  // The number is taken on entry, before the stall, so WaitForCall sees a call that is still
  // blocked. Refused and throwing calls use up a number too.
  Result<http::Response> RoundTrip(http::Request&) override {
    std::unique_lock lock(mu_);
    const int n = ++calls_;
    entered_.notify_all();
    // The wait gives up mu_, so Calls, Release and further round trips go on while this call is
    // held.
    released_.wait(lock, [&] { return !stall_; });
    if (throw_) {
      // Cleared before the throw, so just one call fails; unwinding frees the lock.
      throw_ = false;
      throw std::runtime_error("transport broke");
    }
    http::Response r;
    if (refuse_) {
      r.StatusCode = 400;
      r.Status = "400 Bad Request";
      r.Body = std::make_unique<http::BytesBody>(R"({"error":"invalid_grant"})");
      return r;
    }
    r.StatusCode = 200;
    r.Status = "200 OK";
    // The second call, for example, answers {"access_token":"t2","expires_in":3600}.
    r.Body = std::make_unique<http::BytesBody>(R"({"access_token":"t)" + std::to_string(n) + R"(","expires_in":3600})");
    return r;
  }
  void Stall() {
    std::lock_guard lock(mu_);
    stall_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      stall_ = false;
    }
    released_.notify_all();
  }
  void Refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  void ThrowOnce() {
    std::lock_guard lock(mu_);
    throw_ = true;
  }
  // n counts from the start of the test, not from this call, and a number already reached returns
  // at once.
  void WaitForCall(int n) {
    std::unique_lock lock(mu_);
    entered_.wait(lock, [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable entered_, released_;
  int calls_ = 0;
  bool stall_ = false, refuse_ = false, throw_ = false;
};

class TokenSourceTest : public ::testing::Test {
 protected:
  TokenSourceTest()
      : endpoint_(std::make_shared<TokenEndpoint>()),
        source_(ServiceAccountKey{.ProjectID = "p",
                                  .ClientEmail = "a@p",
                                  .PrivateKeyID = "k",
                                  .PrivateKey = testing::NewPrivateKeyPEM(),
                                  .TokenURI = "http://127.0.0.1:1/token"},
                std::string(kFullControlScope), endpoint_, [this] { return now_.load(); }) {}

  // Token on another thread, so a call blocked on the stalled endpoint
  // shows as a test failure instead of a hang.
  std::future<Result<std::string>> tokenAsync(const Context& ctx = Context::Background()) {
    // launch::async forces a thread of its own; a deferred call would not start until get. ctx is
    // captured by copy, so the caller's may go first.
    return std::async(std::launch::async, [this, ctx] { return source_.Token(ctx); });
  }
  static Result<std::string> await(std::future<Result<std::string>>& f) {
    if (f.wait_for(seconds(30)) != std::future_status::ready) return Unexpected(errors::New("blocked"));
    return f.get();
  }

  Context ctx_ = Context::Background();
  // Atomic because the clock is read on the threads that tokenAsync starts. Declared before
  // source_, whose clock reads it.
  std::atomic<std::chrono::system_clock::time_point> now_{std::chrono::system_clock::time_point{} + seconds(1000000)};
  std::shared_ptr<TokenEndpoint> endpoint_;
  TokenSource source_;
};

TEST_F(TokenSourceTest, AStalledRenewalLeavesTheValidTokenInUse) {
  ASSERT_EQ(source_.Token(ctx_).value_or(""), "t1");
  now_ = now_.load() + seconds(3550);  // due for renewal, not expired
  endpoint_->Stall();
  auto renewing = tokenAsync();
  // Without this wait one of the calls below could become the fetching one and block on the
  // stalled endpoint.
  endpoint_->WaitForCall(2);
  // Others neither wait for the fetch nor start a second one.
  for (int i = 0; i < 3; ++i) {
    auto other = tokenAsync();
    EXPECT_EQ(await(other).value_or("blocked"), "t1");
  }
  EXPECT_EQ(endpoint_->Calls(), 2);
  endpoint_->Release();
  EXPECT_EQ(await(renewing).value_or(""), "t2");
  EXPECT_EQ(source_.Token(ctx_).value_or(""), "t2");
  EXPECT_EQ(endpoint_->Calls(), 2);
}

TEST_F(TokenSourceTest, AWaitForAnExpiredTokenEndsWithTheRequest) {
  ASSERT_EQ(source_.Token(ctx_).value_or(""), "t1");
  now_ = now_.load() + seconds(3700);  // expired
  endpoint_->Stall();
  auto renewing = tokenAsync();
  endpoint_->WaitForCall(2);
  // The first caller has no deadline and owns the fetch; this one can only wait, and gives up
  // after 50 ms.
  auto [ctx, cancel] = Context::WithTimeout(ctx_, std::chrono::milliseconds(50));
  auto waiting = tokenAsync(ctx);
  auto got = await(waiting);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrDeadlineExceeded)) << got.error().Message();
  EXPECT_EQ(endpoint_->Calls(), 2);
  endpoint_->Release();
  EXPECT_EQ(await(renewing).value_or(""), "t2");
  cancel();
}

TEST_F(TokenSourceTest, ARefusedRenewalKeepsTheValidTokenAndFailsOnceExpired) {
  ASSERT_EQ(source_.Token(ctx_).value_or(""), "t1");
  endpoint_->Refuse();
  now_ = now_.load() + seconds(3550);
  EXPECT_EQ(source_.Token(ctx_).value_or(""), "t1");
  // 3550 + 100 = 3650 seconds are past the 3600 granted, so there is no token left to hide the
  // refusal.
  now_ = now_.load() + seconds(100);
  auto expired = source_.Token(ctx_);
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().Message().find("invalid_grant"), std::string::npos) << expired.error().Message();
}

// A fetch that throws still ends: the next caller fetches anew instead of
// waiting for it (the wait is bounded, so the fault fails instead of hangs).
TEST_F(TokenSourceTest, AFetchThatThrowsLeavesNoFetchInProgress) {
  endpoint_->ThrowOnce();
  EXPECT_THROW((void)source_.Token(ctx_), std::runtime_error);
  // Shorter than the 30 seconds of await, so a caller stuck behind the dead fetch reports its own
  // deadline.
  auto [ctx, cancel] = Context::WithTimeout(ctx_, seconds(20));
  auto next = tokenAsync(ctx);
  auto got = await(next);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "t2");
  cancel();
}

}  // namespace
}  // namespace vorerero::cmd::gcs
