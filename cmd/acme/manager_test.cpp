// The manager's decisions: which handshakes may cause an order, one order
// per name, the back-off after a failure, the cache after a restart and
// renewal on the injected clock. The authority here never answers.
#include "cmd/acme/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace vorerero::acme {
namespace {

class memoryCache final : public Cache {
 public:
  std::mutex mu;
  std::map<std::string, std::string> entries;
  std::atomic<bool> down{false};  // reads fail as an unreachable store's
  Result<std::string> Get(const Context&, const std::string& name) override {
    if (down) return Unexpected(errors::New("storage unavailable"));
    std::lock_guard lock(mu);
    auto it = entries.find(name);
    if (it == entries.end()) return Unexpected(ErrCacheMiss);
    return it->second;
  }
  Error Put(const Context&, const std::string& name, const std::string& data) override {
    std::lock_guard lock(mu);
    entries[name] = data;
    return {};
  }
  Error Delete(const Context&, const std::string& name) override {
    std::lock_guard lock(mu);
    entries.erase(name);
    return {};
  }
};

// Refuses every request once released.
class downCA final : public Transport {
 public:
  std::atomic<int> calls{0};
  std::shared_future<void> released;
  Result<HTTPReply> Do(const Context&, std::string_view, const std::string&, const std::string&) override {
    ++calls;
    if (released.valid()) released.wait();
    return Unexpected(errors::New("connection refused"));
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<memoryCache> cache = std::make_shared<memoryCache>();
  std::shared_ptr<downCA> ca = std::make_shared<downCA>();
  std::atomic<int64_t> clockOffset{0};  // seconds

  std::unique_ptr<Manager> newManager() {
    return std::make_unique<Manager>(ManagerOptions{
        .Hosts = {"s3.vorerero.test", "Other.Vorerero.Test"},
        .CertCache = cache,
        .Client = {.DirectoryURL = "https://ca.invalid/dir", .HTTP = ca},
        .Now = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(clockOffset.load()); },
        .FailureBackoff = std::chrono::seconds(60),
        .RenewCheckInterval = std::chrono::milliseconds(10),
    });
  }
};

using Got = Result<std::shared_ptr<const cmd::TLSCertificate>>;

Got get(Manager& m, const std::string& name, bool challenge = false) {
  std::promise<Got> p;
  m.GetCertificate({.ServerName = name, .ACMEChallenge = challenge}, [&](Got g) { p.set_value(std::move(g)); });
  return p.get_future().get();
}

template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 500; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ManagerTest, RefusedHandshakesNeverReachTheAuthority) {
  auto m = newManager();
  struct Case {
    std::string name;
    bool challenge;
    Error want;
  } cases[] = {
      {"", false, ErrNoServerName},
      {"evil.vorerero.test", false, ErrHostNotAllowed},
      {"s3.vorerero.test.evil", false, ErrHostNotAllowed},
      {"evil.vorerero.test", true, ErrHostNotAllowed},
      {"s3.vorerero.test", true, ErrNoChallenge},  // no validation running
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = get(*m, c.name, c.challenge);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
  EXPECT_EQ(ca->calls.load(), 0);
  EXPECT_EQ(m->OrdersStarted(), 0U);
}

TEST_F(ManagerTest, ConcurrentHandshakesShareOneOrderAndAFailureBacksOff) {
  std::promise<void> release;
  ca->released = release.get_future().share();
  auto m = newManager();
  constexpr int kWaiters = 20;
  std::vector<std::promise<Got>> results(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    // Names differ only in case and a final dot.
    std::string name = i % 2 == 0 ? "S3.Vorerero.Test" : "s3.vorerero.test.";
    m->GetCertificate({.ServerName = name, .ACMEChallenge = false},
                      [&results, i](Got g) { results[i].set_value(std::move(g)); });
  }
  release.set_value();
  for (auto& r : results) {
    auto got = r.get_future().get();
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find("connection refused"), std::string::npos) << got.error().Message();
  }
  EXPECT_EQ(m->OrdersStarted(), 1U);
  const int calls = ca->calls.load();

  // Within the minute: the same failure, no new order.
  clockOffset = 59;
  EXPECT_FALSE(get(*m, "s3.vorerero.test").has_value());
  EXPECT_EQ(m->OrdersStarted(), 1U);
  EXPECT_EQ(ca->calls.load(), calls);
  // Another name is not held back by it.
  EXPECT_FALSE(get(*m, "other.vorerero.test").has_value());
  EXPECT_EQ(m->OrdersStarted(), 2U);
  // After it, a handshake orders again.
  clockOffset = 61;
  EXPECT_FALSE(get(*m, "s3.vorerero.test").has_value());
  EXPECT_EQ(m->OrdersStarted(), 3U);
}

TEST_F(ManagerTest, ACachedCertificateIsServedAndRenewedOnTheClock) {
  // A stored key and chain, as an earlier process left them.
  auto stored = NewChallengeCertificate("s3.vorerero.test", "unused");
  ASSERT_TRUE(stored.has_value());
  cache->entries["s3.vorerero.test"] = stored->KeyPEM + stored->CertPEM;
  auto leaf = ParseLeaf(stored->CertPEM);
  ASSERT_TRUE(leaf.has_value());
  auto m = newManager();

  auto got = get(*m, "s3.vorerero.test");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)->CertPEM, stored->CertPEM);
  EXPECT_EQ((*got)->KeyPEM, stored->KeyPEM);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // renewal checks that find nothing due
  EXPECT_EQ(m->OrdersStarted(), 0U);
  EXPECT_EQ(ca->calls.load(), 0);

  // In the renewal window: an order in the background, while the current
  // certificate is still served; its failure does not stop serving it.
  clockOffset =
      std::chrono::duration_cast<std::chrono::seconds>(RenewalTime(*leaf) - std::chrono::system_clock::now()).count() +
      5;
  ASSERT_TRUE(eventually([&] { return m->OrdersStarted() == 1; }));
  got = get(*m, "s3.vorerero.test");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->CertPEM, stored->CertPEM);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(m->OrdersStarted(), 1U);  // backing off
  // The account key was made and kept for the next start.
  EXPECT_TRUE(cache->entries.contains(kAccountKeyEntry));

  // Past expiry: handshakes wait for a new one.
  clockOffset =
      std::chrono::duration_cast<std::chrono::seconds>(leaf->NotAfter - std::chrono::system_clock::now()).count() + 120;
  EXPECT_FALSE(get(*m, "s3.vorerero.test").has_value());
}

TEST_F(ManagerTest, AnUnreadableCacheFailsTheHandshakeWithoutAnOrder) {
  auto stored = NewChallengeCertificate("s3.vorerero.test", "unused");
  ASSERT_TRUE(stored.has_value());
  cache->entries["s3.vorerero.test"] = stored->KeyPEM + stored->CertPEM;
  cache->down = true;
  auto m = newManager();
  auto got = get(*m, "s3.vorerero.test");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("storage unavailable"), std::string::npos) << got.error().Message();
  EXPECT_EQ(m->OrdersStarted(), 0U);
  EXPECT_EQ(ca->calls.load(), 0);

  // The store is back: the next handshake reads it, still without an order.
  cache->down = false;
  got = get(*m, "s3.vorerero.test");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)->CertPEM, stored->CertPEM);
  EXPECT_EQ(m->OrdersStarted(), 0U);

  // A cached entry that cannot be used is replaced by an order.
  cache->entries["other.vorerero.test"] = "not a chain";
  EXPECT_FALSE(get(*m, "other.vorerero.test").has_value());  // the authority is down
  EXPECT_EQ(m->OrdersStarted(), 1U);
}

TEST(RenewalTime, ThirtyDaysOrAThirdOfTheLifetime) {
  using namespace std::chrono;
  const auto t0 = system_clock::from_time_t(1'700'000'000);
  EXPECT_EQ(RenewalTime({.NotBefore = t0, .NotAfter = t0 + hours(24 * 90), .SerialHex = ""}), t0 + hours(24 * 60));
  EXPECT_EQ(RenewalTime({.NotBefore = t0, .NotAfter = t0 + hours(24 * 30), .SerialHex = ""}), t0 + hours(24 * 20));
}

}  // namespace
}  // namespace vorerero::acme
